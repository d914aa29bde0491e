#include "media/RoomClientMessage.h"

#include "core/Base64Url.h"
#include "media/RoomFieldRules.h"
#include "media/RoomLimits.h"

namespace tolvan::protocol {
namespace {

using namespace roomfields;

[[noreturn]] void corrupted(const JsonPath &path, const std::string &why) {
    throw DecodingError(DecodingError::Kind::DataCorrupted, path, why);
}

RoomClientMessage::Body readBody(const ObjectReader &r) {
    const auto type = r.required<std::string>("type");
    if (type == "join") {
        RoomClientMessage::Join join{r.required<std::int32_t>("version"), r.required<std::string>("token"), {}};
        if (join.token.empty() || join.token.size() > RoomLimits::maxTokenLength) {
            corrupted(r.path().key("token"), "The token is empty or too long.");
        }
        if (r.optional<std::string>("resume")) join.resume = readId(r, "resume");
        return join;
    }
    if (type == "publishTrack") {
        return RoomClientMessage::PublishTrack{readId(r, "cid"),
                                               readText(r, "name", RoomLimits::maxTrackNameLength),
                                               r.required<RoomTrackSource>("source"),
                                               readBounded(r, "width", RoomLimits::maxVideoDimension),
                                               readBounded(r, "height", RoomLimits::maxVideoDimension),
                                               readBounded(r, "maxFps", 240),
                                               readCodec(r, "codec")};
    }
    if (type == "unpublishTrack") return RoomClientMessage::UnpublishTrack{readId(r, "sid")};
    if (type == "data") {
        RoomClientMessage::SendData data{readText(r, "topic", RoomLimits::maxTopicLength),
                                         r.required<bool>("reliable"),
                                         r.required<std::vector<std::string>>("destinations"), readPayload(r, "payload")};
        if (data.destinations.size() > RoomLimits::maxDestinations) {
            corrupted(r.path().key("destinations"), "Too many destinations.");
        }
        for (std::size_t i = 0; i < data.destinations.size(); ++i) {
            if (!isIdentity(data.destinations[i])) {
                corrupted(r.path().key("destinations").index(i), "An identity has 1 to 256 bytes.");
            }
        }
        return data;
    }
    if (type == "requestKeyframe") return RoomClientMessage::RequestKeyframe{readId(r, "sid")};
    if (type == "leave") return RoomClientMessage::Leave{};
    corrupted(r.path().key("type"), "Unknown message type.");
}

struct Writer {
    Json operator()(const RoomClientMessage::Join &m) const {
        return typed("join").add("version", m.version).add("token", m.token).add("resume", m.resume).take();
    }
    Json operator()(const RoomClientMessage::PublishTrack &m) const {
        return typed("publishTrack")
            .add("cid", m.cid)
            .add("name", m.name)
            .add("source", m.source)
            .add("width", m.width)
            .add("height", m.height)
            .add("maxFps", m.maxFps)
            .add("codec", m.codec)
            .take();
    }
    Json operator()(const RoomClientMessage::UnpublishTrack &m) const {
        return typed("unpublishTrack").add("sid", m.sid).take();
    }
    Json operator()(const RoomClientMessage::SendData &m) const {
        return typed("data")
            .add("topic", m.topic)
            .add("reliable", m.reliable)
            .add("destinations", m.destinations)
            .add("payload", base64UrlEncode(m.payload))
            .take();
    }
    Json operator()(const RoomClientMessage::RequestKeyframe &m) const {
        return typed("requestKeyframe").add("sid", m.sid).take();
    }
    Json operator()(const RoomClientMessage::Leave &) const { return typed("leave").take(); }
};

}  // namespace

RoomClientMessage RoomClientMessage::read(std::string_view text) {
    if (text.size() > RoomLimits::maxTextMessageBytes) corrupted({}, "The message is too large.");
    const Json value = parseJson(text);
    return {readBody(ObjectReader(value, {}))};
}

std::string RoomClientMessage::write() const { return dumpJson(std::visit(Writer{}, body)); }

}  // namespace tolvan::protocol

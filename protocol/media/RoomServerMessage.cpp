/*
 * Turns the room server's JSON messages into a typed variant and back. Reading checks the size of
 * the text, parses it, then lets the member "type" pick the alternative whose members are read and
 * checked; a broken rule throws DecodingError. Writing visits the variant and puts the same "type"
 * and member names back. The two halves share nothing but those names, so a kind has to be spelled
 * alike in both.
 */
#include "media/RoomServerMessage.h"

#include "core/Base64Url.h"
#include "media/RoomFieldRules.h"
#include "media/RoomLimits.h"

namespace tolvan::protocol {
namespace {

using namespace roomfields;
using M = RoomServerMessage;

// Braces run the reads from left to right and fill the structs by position. Two ids side by side,
// as in TrackRemoved, would still compile if they were swapped, so the order here must follow the
// declarations in the header.
RoomServerMessage::Body readBody(const ObjectReader &r) {
    const auto type = r.required<std::string>("type");
    if (type == "joined") {
        M::Joined joined{readText(r, "room", RoomLimits::maxIdentityLength),
                         r.required<RoomParticipantInfo>("participant"),
                         r.required<RoomPermissions>("permissions"),
                         r.required<std::vector<RoomParticipantInfo>>("participants"),
                         readId(r, "resume"),
                         r.required<bool>("resumed")};
        // The list itself carries no bound when it is decoded, so its length is checked
        // afterwards; exactly maxParticipants entries still pass. The error's path names the
        // member at fault.
        if (joined.participants.size() > RoomLimits::maxParticipants) {
            throw DecodingError(DecodingError::Kind::DataCorrupted, r.path().key("participants"),
                                "Too many participants.");
        }
        return joined;
    }
    if (type == "refused") return M::Refused{r.required<RoomRefusal>("reason")};
    if (type == "participantJoined") return M::ParticipantJoined{r.required<RoomParticipantInfo>("participant")};
    if (type == "participantLeft") return M::ParticipantLeft{readId(r, "sid"), readIdentity(r, "identity")};
    if (type == "trackPublished") return M::TrackPublished{readId(r, "cid"), r.required<RoomTrackInfo>("track")};
    if (type == "publishRefused") return M::PublishRefused{readId(r, "cid"), r.required<RoomRefusal>("reason")};
    if (type == "trackAdded") return M::TrackAdded{readId(r, "participant"), r.required<RoomTrackInfo>("track")};
    if (type == "trackRemoved") return M::TrackRemoved{readId(r, "participant"), readId(r, "sid")};
    if (type == "keyframeRequested") return M::KeyframeRequested{readId(r, "sid")};
    // The payload travels as base64url text because JSON strings cannot hold arbitrary bytes; the
    // struct holds the decoded bytes.
    if (type == "data") {
        return M::Data{readIdentity(r, "from"), readId(r, "fromSid"),
                       readText(r, "topic", RoomLimits::maxTopicLength), r.required<bool>("reliable"),
                       readPayload(r, "payload")};
    }
    if (type == "leave") return M::Leave{r.required<RoomLeaveReason>("reason")};
    // Reached when no name matched. A kind added to Body but not to this chain compiles and then
    // fails here at run time.
    throw DecodingError(DecodingError::Kind::DataCorrupted, r.path().key("type"), "Unknown message type.");
}

// One overload for each alternative of Body: std::visit does not compile if one is missing, which
// guards this half where readBody has no such guard.
struct Writer {
    Json operator()(const M::Joined &m) const {
        return typed("joined")
            .add("room", m.room)
            .add("participant", m.participant)
            .add("permissions", m.permissions)
            .add("participants", m.participants)
            .add("resume", m.resume)
            .add("resumed", m.resumed)
            .take();
    }
    Json operator()(const M::Refused &m) const { return typed("refused").add("reason", m.reason).take(); }
    Json operator()(const M::ParticipantJoined &m) const {
        return typed("participantJoined").add("participant", m.participant).take();
    }
    Json operator()(const M::ParticipantLeft &m) const {
        return typed("participantLeft").add("sid", m.sid).add("identity", m.identity).take();
    }
    Json operator()(const M::TrackPublished &m) const {
        return typed("trackPublished").add("cid", m.cid).add("track", m.track).take();
    }
    Json operator()(const M::PublishRefused &m) const {
        return typed("publishRefused").add("cid", m.cid).add("reason", m.reason).take();
    }
    Json operator()(const M::TrackAdded &m) const {
        return typed("trackAdded").add("participant", m.participant).add("track", m.track).take();
    }
    Json operator()(const M::TrackRemoved &m) const {
        return typed("trackRemoved").add("participant", m.participant).add("sid", m.sid).take();
    }
    Json operator()(const M::KeyframeRequested &m) const {
        return typed("keyframeRequested").add("sid", m.sid).take();
    }
    Json operator()(const M::Data &m) const {
        return typed("data")
            .add("from", m.from)
            .add("fromSid", m.fromSid)
            .add("topic", m.topic)
            .add("reliable", m.reliable)
            .add("payload", base64UrlEncode(m.payload))
            .take();
    }
    Json operator()(const M::Leave &m) const { return typed("leave").add("reason", m.reason).take(); }
};

}  // namespace

// The size is checked before parsing, so an oversized text costs no parse. A text of exactly
// maxTextMessageBytes is accepted.
RoomServerMessage RoomServerMessage::read(std::string_view text) {
    if (text.size() > RoomLimits::maxTextMessageBytes) {
        throw DecodingError(DecodingError::Kind::DataCorrupted, {}, "The message is too large.");
    }
    const Json value = parseJson(text);
    return {readBody(ObjectReader(value, {}))};
}

// No limits are checked on the way out; a message that breaks them is written and then refused by
// read.
std::string RoomServerMessage::write() const { return dumpJson(std::visit(Writer{}, body)); }

}  // namespace tolvan::protocol

#include "controller/InboundMessage.h"

#include "core/MessageTopic.h"

#include <string_view>

namespace tolvan::controller {

namespace {
using protocol::DisplayCatalog;
using protocol::MessageEnvelope;
using protocol::RemoteClipboardResult;
using protocol::RemoteSystemAction;

template <class Payload>
std::optional<MessageEnvelope<Payload>> decodeEnvelope(const QByteArray &data) {
    try {
        return protocol::decode<MessageEnvelope<Payload>>(
            protocol::parseJson(std::string_view(data.constData(), static_cast<std::size_t>(data.size()))),
            protocol::JsonPath());
    } catch (const protocol::DecodingError &) {
        return std::nullopt;
    }
}

template <class Payload>
std::optional<InboundMessage> wrap(std::optional<MessageEnvelope<Payload>> envelope) {
    if (!envelope) return std::nullopt;
    return InboundMessage{std::move(*envelope)};
}

std::optional<InboundMessage> decodeSharedTopic(const std::string &topic, const QByteArray &data) {
    if (topic == protocol::topic::systemAction) {
        auto envelope = decodeEnvelope<RemoteSystemAction>(data);
        if (!envelope) return std::nullopt;
        if (envelope->payload != RemoteSystemAction::endSession && envelope->payload != RemoteSystemAction::hostSignedOut) {
            return std::nullopt;  // the host's other actions mean nothing to a controller
        }
        return wrap(std::move(envelope));
    }
    if (topic == protocol::topic::displayState) return wrap(decodeEnvelope<DisplayCatalog>(data));
    if (topic == protocol::topic::clipboardResult) return wrap(decodeEnvelope<RemoteClipboardResult>(data));
    return std::nullopt;
}
}  // namespace

std::optional<InboundMessage> InboundMessage::fromRoom(const std::string &topic, const QByteArray &data) {
    return decodeSharedTopic(topic, data);
}

std::optional<InboundMessage> InboundMessage::fromTunnel(const std::string &label, const QByteArray &data) {
    return decodeSharedTopic(label, data);
}

std::uint16_t InboundMessage::protocolVersion() const {
    return std::visit([](const auto &e) { return e.protocolVersion; }, envelope);
}

protocol::Uuid InboundMessage::sessionID() const {
    return std::visit([](const auto &e) { return e.sessionID; }, envelope);
}

}  // namespace tolvan::controller

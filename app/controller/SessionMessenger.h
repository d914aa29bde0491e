#pragma once
#include "controller/SessionContext.h"
#include "core/MessageEnvelope.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteProtocolVersion.h"
#include "core/RemoteSystemAction.h"
#include "room/DataReliability.h"

#include <QByteArray>

#include <cstdint>
#include <optional>
#include <string>

namespace tolvan::controller {

// The controller's outbound messages: the envelope rule, the sender (the open direct tunnel,
// else the room, addressed to the session's host only), and the input, display selection and
// system action messages. Main thread only.
class SessionMessenger {
public:
    explicit SessionMessenger(SessionContext &context) : m_context(context) {}

    // The envelope of `payload` as JSON: protocol version 1, the active session, the next number
    // of the model's sequence and the uptime clock in nanoseconds. None without a session.
    template <protocol::JsonWritable Payload>
    std::optional<QByteArray> envelope(const Payload &payload) {
        auto &state = m_context.state;
        if (!state.activeSessionId) return std::nullopt;
        const protocol::MessageEnvelope<Payload> message{
            protocol::RemoteProtocolVersion::current, *state.activeSessionId, ++state.sequence,
            static_cast<std::uint64_t>(m_context.platform.clock.uptime().count()), payload};
        return QByteArray::fromStdString(protocol::dumpJson(message.toJson()));
    }

    // Over the open direct tunnel as a message labelled `topic`; otherwise as room data under
    // `topic` to the session's host. Throws RemoteSessionError (no host to send to, a tunnel
    // without a multiplexer) or room::RoomError.
    void send(const QByteArray &data, const std::string &topic, room::DataReliability reliability);
    // As room data under `topic` to the session's host, whatever the tunnel. Throws
    // RemoteSessionError (no host to send to) or room::RoomError.
    void sendInRoom(const QByteArray &data, const std::string &topic, room::DataReliability reliability);
    // send(), with false for its failures.
    bool trySend(const QByteArray &data, const std::string &topic, room::DataReliability reliability);

    // Only while connected; unreliable input goes on "input.lossy", reliable on "control.reliable".
    void sendInput(const protocol::RemoteInputEvent &event, bool reliable);
    void selectDisplay(std::uint32_t displayID);
    // True when the action was handed to the tunnel or the room.
    bool sendSystemAction(protocol::RemoteSystemAction action);

private:
    SessionContext &m_context;
};

}  // namespace tolvan::controller

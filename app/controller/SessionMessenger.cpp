#include "controller/SessionMessenger.h"

#include "controller/RemoteSessionError.h"
#include "core/DisplaySelection.h"
#include "core/MessageTopic.h"
#include "room/Room.h"
#include "room/RoomError.h"

namespace tolvan::controller {

using protocol::HostConnectionState;
using room::DataReliability;

void SessionMessenger::send(const QByteArray &data, const std::string &topic, DataReliability reliability) {
    auto &state = m_context.state;
    if (state.directPeerTunnel && state.directPeerTunnel->isOpen()) {
        if (!state.directPeerTunnel->sendMessage(topic, data)) {
            throw RemoteSessionError(RemoteSessionError::Case::tunnelCannotSend);
        }
        return;
    }
    sendInRoom(data, topic, reliability);
}

void SessionMessenger::sendInRoom(const QByteArray &data, const std::string &topic, DataReliability reliability) {
    auto &state = m_context.state;
    if (!state.activeSessionHostIdentity) throw RemoteSessionError(RemoteSessionError::Case::noSession);
    const auto room = m_context.room.existing();
    if (!room) throw room::RoomError(room::RoomError::Case::notConnected);
    room->publishData(data, topic, reliability, {*state.activeSessionHostIdentity});
}

bool SessionMessenger::trySend(const QByteArray &data, const std::string &topic, DataReliability reliability) {
    try {
        send(data, topic, reliability);
        return true;
    } catch (const RemoteSessionError &) {
        return false;
    } catch (const room::RoomError &) {
        return false;
    }
}

void SessionMessenger::sendInput(const protocol::RemoteInputEvent &event, bool reliable) {
    if (m_context.state.connectionState.value().kind() != HostConnectionState::Kind::connected) return;
    const auto data = envelope(event);
    if (!data) return;
    trySend(*data, reliable ? protocol::topic::controlReliable : protocol::topic::inputLossy,
            reliable ? DataReliability::Reliable : DataReliability::Lossy);
}

void SessionMessenger::selectDisplay(std::uint32_t displayID) {
    const auto data = envelope(protocol::DisplaySelection{displayID});
    if (!data) return;
    m_context.state.statusMessage.set(trySend(*data, protocol::topic::displaySelect, DataReliability::Reliable)
                                          ? QStringLiteral("Switching display…")
                                          : QStringLiteral("Could not request the display change."));
}

bool SessionMessenger::sendSystemAction(protocol::RemoteSystemAction action) {
    const auto data = envelope(action);
    if (!data) return false;
    return trySend(*data, protocol::topic::systemAction, DataReliability::Reliable);
}

}  // namespace tolvan::controller

/*
 * Sends the host's messages to the controller over the direct tunnel or the media room, depending
 * on the message's `via` and the route of the active session.
 */
#include "host/HostMessenger.h"

#include "async/Clock.h"
#include "core/MessageTopic.h"
#include "log/Log.h"
#include "room/Room.h"
#include "room/RoomError.h"

namespace tolvan::host {

std::uint64_t HostMessenger::uptimeNanoseconds() const {
    return static_cast<std::uint64_t>(m_context.platform.clock.uptime().count());
}

void HostMessenger::deliver(const std::string &topic, const QByteArray &data, Via via) {
    auto &state = m_context.state;
    // On a direct session the message goes through the tunnel or is dropped; it does not fall back
    // to the room.
    if (via == Via::sessionRoute && state.activeSessionRoute == SessionRoute::direct) {
        const auto &tunnel = state.directPeerTunnel;
        if (tunnel && tunnel->isOpen()) tunnel->sendMessage(topic, data);  // false: no multiplexer, not sent
        return;
    }
    // Room data without destinations would reach every participant of the room.
    const auto controller = state.controllerIdentity();
    // Without a known controller the message is dropped.
    if (!controller) return;
    m_context.room.current()->publishData(data, topic, room::DataReliability::Reliable, {*controller});
}

void HostMessenger::notifyController(protocol::RemoteSystemAction action) {
    // A room error is only logged, so the caller's own work goes on; other exceptions pass
    // through.
    try {
        send(protocol::topic::systemAction, action);
    } catch (const room::RoomError &e) {
        qCCritical(log::hostConnection, "Could not tell the controller %s: %s",
                   std::string(protocol::rawValue(action)).c_str(), e.what());
    }
}

}  // namespace tolvan::host

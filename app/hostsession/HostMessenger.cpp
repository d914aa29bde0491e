#include "hostsession/HostMessenger.h"

#include "async/Clock.h"
#include "core/MessageTopic.h"
#include "log/Log.h"
#include "room/Room.h"
#include "room/RoomError.h"

namespace tolvan::hostsession {

std::uint64_t HostMessenger::uptimeNanoseconds() const {
    return static_cast<std::uint64_t>(m_clock.uptime().count());
}

void HostMessenger::deliver(const std::string &topic, const QByteArray &data, Via via) {
    if (via == Via::sessionRoute && m_state.activeSessionRoute == SessionRoute::direct) {
        const auto tunnel = m_host.directPeerTunnel();
        if (tunnel && tunnel->isOpen() && !tunnel->sendMessage(topic, data)) {
            qCWarning(log::hostConnection, "Could not send %s over the direct tunnel (%lld bytes)", topic.c_str(),
                      static_cast<long long>(data.size()));
        }
        return;
    }
    // Room data without destinations would reach every participant of the room.
    const auto controller = m_state.controllerIdentity();
    if (!controller) return;
    m_host.mediaRoom().current()->publishData(data, topic, room::DataReliability::Reliable, {*controller});
}

void HostMessenger::notifyController(protocol::RemoteSystemAction action) {
    try {
        send(protocol::topic::systemAction, action);
    } catch (const room::RoomError &e) {
        qCCritical(log::hostConnection, "Could not tell the controller %s: %s",
                   std::string(protocol::rawValue(action)).c_str(), e.what());
    }
}

}  // namespace tolvan::hostsession

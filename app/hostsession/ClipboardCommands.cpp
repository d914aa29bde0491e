#include "hostsession/ClipboardCommands.h"

#include "core/MessageTopic.h"
#include "hostsession/HostMessenger.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionPlatform.h"
#include "room/RoomError.h"

namespace tolvan::hostsession {

QCoro::Task<> ClipboardCommands::clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) {
    const auto session = m_parts.state.activeSessionId;
    const auto result = co_await m_parts.devices.clipboardCoordinator->perform(stop, std::move(command));
    // A copy takes its time; the host's clipboard is no business of a later session's controller.
    if (m_parts.state.activeSessionId != session) co_return;
    sendClipboardResult(result);
}

void ClipboardCommands::sendClipboardResult(const protocol::RemoteClipboardResult &result) {
    try {
        // Over the session's route: room data to its controller, or the tunnel.
        m_parts.messenger.send(protocol::topic::clipboardResult, result);
    } catch (const room::RoomError &) {
        // The controller's own time-out tells its user.
    }
}

}  // namespace tolvan::hostsession

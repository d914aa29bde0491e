#include "hostsession/ClipboardCommands.h"

#include "async/Clock.h"
#include "core/MessageTopic.h"
#include "hostsession/HostMessenger.h"
#include "hostsession/InputAdmission.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionPlatform.h"
#include "room/RoomError.h"

namespace tolvan::hostsession {

QCoro::Task<> ClipboardCommands::clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) {
    const auto &state = m_parts.state;
    if (!admitsInput(state, m_parts.host.eventPostingPermission(), m_parts.platform.clock.uptime())) co_return;
    const auto session = state.activeSessionId;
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

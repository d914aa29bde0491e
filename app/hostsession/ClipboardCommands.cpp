#include "hostsession/ClipboardCommands.h"

#include "core/MessageTopic.h"
#include "host/InputAdmission.h"
#include "room/RoomError.h"

namespace tolvan::hostsession {

QCoro::Task<> ClipboardCommands::clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) {
    const auto &context = m_model.context();
    if (!host::admitsInput(context.state, context.platform.clock.uptime())) co_return;
    const auto session = context.state.activeSessionId;
    const auto result = co_await context.collaborators.clipboardCoordinator->perform(stop, std::move(command));
    // A copy takes its time; the host's clipboard is no business of a later session's controller.
    if (m_model.context().state.activeSessionId != session) co_return;
    sendClipboardResult(result);
}

void ClipboardCommands::sendClipboardResult(const protocol::RemoteClipboardResult &result) {
    try {
        // Over the session's route: room data to its controller, or the tunnel.
        m_model.messenger().send(protocol::topic::clipboardResult, result);
    } catch (const room::RoomError &) {
        // The controller's own time-out tells its user.
    }
}

}  // namespace tolvan::hostsession

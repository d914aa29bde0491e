/*
 * Waits for desktop changes one at a time and finishes handling each before waiting for the next.
 * Each change updates the shared inventory first and then, during a session, publishes it to the
 * controller.
 */
#include "host/DesktopChanges.h"

#include "host/ErrorText.h"
#include "log/Log.h"

namespace tolvan::host {

DesktopChanges::DesktopChanges(HostAppContext &context, HostSession &session)
    : m_context(context), m_session(session) {}

QCoro::Task<> DesktopChanges::listen(std::stop_token stop) {
    auto &spaces = *m_context.collaborators.spaceCoordinator;
    for (;;) {
        const bool changed = co_await spaces.nextActiveSpaceChange(stop);
        // Checked before the result, so that a stop surfaces as a cancellation and not as the
        // normal end of notifications.
        throwIfStopped(stop);
        if (!changed) co_return;
        co_await handleActiveSpaceChange(stop);
        throwIfStopped(stop);
    }
}

QCoro::Task<> DesktopChanges::handleActiveSpaceChange(std::stop_token stop) {
    auto &state = m_context.state;
    if (state.availableDisplays.value().empty()) co_return;
    m_session.refreshDesktopInventory(true);
    qCInfo(log::hostInventory, "Mission Control changed: desktops=%ld", long(state.availableDesktops.value().size()));
    // Without a session there is no controller to tell, but the local inventory is already up to
    // date.
    if (!state.activeSessionId) co_return;
    try {
        co_await m_session.publishDisplayState(stop);
    } catch (const async::Cancelled &) {
        // Must be caught ahead of the general handler, which would swallow the stop.
        throw;
    } catch (const std::exception &) {
        // The controller gets the next state it is sent; a desktop change has nothing to undo.
    }
}

}  // namespace tolvan::host

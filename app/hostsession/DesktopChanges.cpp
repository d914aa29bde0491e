#include "hostsession/DesktopChanges.h"

#include "host/ErrorText.h"
#include "log/Log.h"

namespace tolvan::hostsession {

using host::throwIfStopped;

QCoro::Task<> DesktopChanges::listen(std::stop_token stop) {
    for (;;) {
        const bool changed = co_await m_spaces.nextActiveSpaceChange(stop);
        throwIfStopped(stop);
        if (!changed) co_return;
        try {
            co_await m_screen.followDisplayChange(stop);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &e) {
            qCWarning(log::hostInventory, "Could not follow the change of displays: %s", e.what());
        }
        throwIfStopped(stop);
        co_await handleActiveSpaceChange(stop);
        throwIfStopped(stop);
    }
}

QCoro::Task<> DesktopChanges::handleActiveSpaceChange(std::stop_token stop) {
    if (m_state.availableDisplays.value().empty()) co_return;
    m_devices.refreshDesktopInventory(true);
    qCInfo(log::hostInventory, "Mission Control changed: desktops=%ld", long(m_state.availableDesktops.value().size()));
    if (!m_state.activeSessionId) co_return;
    try {
        co_await m_devices.publishDisplayState(stop);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        // The controller gets the next state it is sent; a desktop change has nothing to undo.
    }
}

}  // namespace tolvan::hostsession

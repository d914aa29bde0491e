#include "hostsession/HostDeviceHandling.h"

#include "hostsession/ScreenPublication.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionEnd.h"
#include "log/Log.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace tolvan::hostsession {

using protocol::RemoteSystemAction;

HostDeviceHandling::HostDeviceHandling(const SessionParts &parts, workspace::Workspace &workspace,
                                       ClipboardHandler clipboard)
    : m_parts(parts),
      m_workspace(workspace),
      m_clipboard(std::move(clipboard)),
      m_displays(parts.state, parts.host, parts.platform, *parts.devices.spaceCoordinator, parts.messenger,
                 parts.screen) {}

QCoro::Task<> HostDeviceHandling::systemAction(std::stop_token stop, RemoteSystemAction action, MessagePath path) {
    switch (action) {
    case RemoteSystemAction::endSession:
        co_await m_parts.end.endActiveSession(stop, true);
        break;
    case RemoteSystemAction::hostSignedOut:
        break;
    case RemoteSystemAction::missionControl:
        co_await openOverview(stop);
        break;
    case RemoteSystemAction::refreshConnection:
        co_await refreshConnection(stop, path);
        break;
    }
}

QCoro::Task<> HostDeviceHandling::openOverview(std::stop_token stop) {
    const auto &state = m_parts.state;
    if (m_parts.host.eventPostingPermission() != protocol::PermissionState::granted) co_return;
    const auto active = state.activeDisplayID.value();
    if (!active || !state.displayIDs.contains(*active)) co_return;
    const auto &displays = state.availableDisplays.value();
    const auto display = std::find_if(displays.begin(), displays.end(),
                                      [&](const protocol::RemoteDisplay &d) { return d.displayID == *active; });
    if (display == displays.end() || display->pixelWidth <= 0 || display->pixelHeight <= 0) co_return;
    if (!co_await m_workspace.offersOverview(stop)) {
        qCInfo(log::hostInventory, "The window manager offers no overview to open");
        co_return;
    }

    auto &injector = *m_parts.devices.inputInjector;
    injector.releaseAll();
    const double pointInPixels = display->scaleFactor > 0 ? display->scaleFactor : 1.0;
    const protocol::RemoteInputEvent::PointerMove move{
        0.5f, static_cast<float>(pointInPixels / static_cast<double>(display->pixelHeight)), *active};
    injector.inject(move, active);
    if (!co_await m_workspace.showOverview(stop)) {
        qCInfo(log::hostInventory, "The window manager offers no overview to open");
    }
}

QCoro::Task<> HostDeviceHandling::refreshConnection(std::stop_token stop, MessagePath path) {
    auto &state = m_parts.state;
    auto &host = m_parts.host;
    host.showStatus(QStringLiteral("Refreshing screen connection…"));
    try {
        const auto displayID = co_await m_parts.screen.refreshDisplayInventory(stop);
        if (path == MessagePath::room) {
            co_await m_parts.screen.publishScreen(stop, displayID);
        } else {
            // A session on the tunnel shows its screen as the tunnel's track, not in the room.
            const auto tunnel = host.directPeerTunnel();
            if (!tunnel || !tunnel->isOpen()) throw std::runtime_error("the direct tunnel is closed");
            co_await tunnel->startDirectScreenShare(stop, displayID);
            state.activeDisplayID.set(displayID);
            co_await m_displays.publishDisplayState(stop);
        }
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &) {
        host.showStatus(QStringLiteral("Could not refresh the screen connection."));
        co_return;
    }
    host.showStatus(QStringLiteral("Screen connection refreshed."));
}

QCoro::Task<> HostDeviceHandling::displaySelection(std::stop_token stop, protocol::DisplaySelection selection,
                                                   MessagePath) {
    co_await m_displays.switchDisplay(stop, selection.displayID);
}

QCoro::Task<> HostDeviceHandling::controllerProfile(std::stop_token stop, protocol::Uuid sessionID,
                                                    protocol::ControllerDeviceProfile profile) {
    auto &state = m_parts.state;
    const auto &devices = state.connectedDevices.value();
    if (devices.empty()) co_return;
    const auto &first = devices.front();
    const QString name = QString::fromStdString(profile.displayName).trimmed();
    const host::ConnectedHostDevice updated{first.id, first.clientDeviceId, name.isEmpty() ? first.displayName : name,
                                            profile.family};
    state.connectedDevices.set(std::vector<host::ConnectedHostDevice>{updated});
    m_parts.devices.remoteSessionLog->updateDevice(sessionID, updated);
    co_await m_parts.host.recordVerifiedControllerSession(stop);
}

QCoro::Task<> HostDeviceHandling::clipboardCommand(std::stop_token stop, protocol::RemoteClipboardCommand command) {
    if (m_clipboard) co_await m_clipboard(std::move(stop), std::move(command));
}

}  // namespace tolvan::hostsession

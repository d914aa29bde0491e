#include "host/HostRestart.h"

#include "host/ErrorText.h"

namespace tolvan::host {

HostRestart::HostRestart(HostAppContext &context, LocalState &localState, AccountChange &accountChange,
                         Heartbeat &heartbeat, Pairing &pairing, ScreenPublication &screen)
    : m_context(context),
      m_localState(localState),
      m_accountChange(accountChange),
      m_heartbeat(heartbeat),
      m_pairing(pairing),
      m_screen(screen) {}

QCoro::Task<> HostRestart::restartHosting(std::stop_token stop) {
    auto &state = m_context.state;
    if (!state.authenticatedUserID) co_return;
    const std::string userID = *state.authenticatedUserID;
    const auto serviceTask = std::exchange(state.serviceTask, nullptr);
    if (serviceTask) serviceTask->cancel();
    if (state.sessionPollTask) state.sessionPollTask->cancel();  // not waited for
    state.sessionPollTask.reset();
    state.sessionPollGeneration.reset();
    if (serviceTask) co_await serviceTask->finished(stop);
    throwIfStopped(stop);

    co_await m_context.collaborators.natPortMapping->resetMappings(stop);
    throwIfStopped(stop);
    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        throwIfStopped(stop);
        if (state.directPeerTunnel == tunnel) state.directPeerTunnel.reset();
    }
    state.lastPublishedEndpoint.reset();
    state.connectionState.set(protocol::HostConnectionState::connecting());
    state.statusMessage.set(QStringLiteral("Connecting to Tolvan Remote…"));
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
    co_await m_accountChange.startHosting(stop, userID);
}

QCoro::Task<> HostRestart::refreshStatus(std::stop_token stop) {
    auto &state = m_context.state;
    co_await m_localState.refreshLocalState(stop);
    throwIfStopped(stop);
    m_localState.refreshKeepAwakeStatus();
    co_await m_context.collaborators.natPortMapping->resetMappings(stop);
    throwIfStopped(stop);
    state.lastPublishedEndpoint.reset();
    if (state.hasServiceError.value()) {
        co_await restartHosting(stop);
        co_return;
    }
    const auto installation = state.installation.value();
    if (!state.authenticatedUserID || !installation) co_return;

    std::optional<QString> failure;
    try {
        const auto controlPlane = m_context.localControlPlane();
        const auto sessionAtRequest = m_heartbeat.sessionForRequest();
        auto status =
            co_await controlPlane.hostStatus(stop, installation->hostDeviceId, installation->credential, false);
        throwIfStopped(stop);
        if (!state.hasInstallationFor(installation->hostDeviceId)) co_return;
        co_await m_heartbeat.applyHeartbeat(stop, std::move(status), sessionAtRequest);
        throwIfStopped(stop);
        co_await m_pairing.refreshPairState(stop, true);
        throwIfStopped(stop);
        if (state.readiness.value().screenCapture == protocol::PermissionState::granted) {
            const auto display = co_await m_screen.refreshDisplayInventory(stop);
            throwIfStopped(stop);
            if (state.activeSessionId) co_await republishScreen(stop, display);
        }
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    throwIfStopped(stop);
    if (failure) {
        state.hasServiceError.set(true);
        state.serviceErrorCode.set(QStringLiteral("TR-REFRESH-001"));
        state.serviceErrorMessage.set(*failure);
        state.statusMessage.set(QStringLiteral("Could not refresh status: ") + *failure);
        co_return;
    }
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
    co_await m_localState.refreshLocalState(stop);
    throwIfStopped(stop);
    m_localState.refreshKeepAwakeStatus();
}

// The session's screen again, the way the session was connected: a track in the room, or the
// tunnel's screen for a session on the direct tunnel.
QCoro::Task<> HostRestart::republishScreen(std::stop_token stop, std::uint32_t displayID) {
    auto &state = m_context.state;
    if (state.activeSessionRoute != SessionRoute::direct) {
        co_await m_screen.publishScreen(stop, displayID);
        co_return;
    }
    const auto tunnel = state.directPeerTunnel;
    if (!tunnel) co_return;
    const auto session = state.activeSessionId;
    co_await tunnel->startDirectScreenShare(stop, displayID);
    throwIfStopped(stop);
    if (state.activeSessionId == session) state.activeDisplayID.set(displayID);
}

}  // namespace tolvan::host

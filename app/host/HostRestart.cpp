/*
 * Brings hosting back to a known state, either by starting it over or by updating the shown status
 * in place. The refresh hands over to the restart when a service error is set; otherwise it asks
 * the control plane and passes the answer through heartbeat, pairing and session in that order.
 * Both work on the context's shared state, so a wait with more work behind it is followed by a
 * stop check.
 */
#include "host/HostRestart.h"

#include "host/ErrorText.h"

namespace tolvan::host {

HostRestart::HostRestart(HostAppContext &context, LocalState &localState, AccountChange &accountChange,
                         Heartbeat &heartbeat, Pairing &pairing, HostSession &session)
    : m_context(context),
      m_localState(localState),
      m_accountChange(accountChange),
      m_heartbeat(heartbeat),
      m_pairing(pairing),
      m_session(session) {}

QCoro::Task<> HostRestart::restartHosting(std::stop_token stop) {
    auto &state = m_context.state;
    if (!state.authenticatedUserID) co_return;
    const std::string userID = *state.authenticatedUserID;
    // Emptying the field before the wait lets startHosting find no earlier pipeline later on,
    // while the local handle keeps the old task reachable until it has ended.
    const auto serviceTask = std::exchange(state.serviceTask, nullptr);
    if (serviceTask) serviceTask->cancel();
    m_session.stopPolling();  // not waited for
    // The old pipeline must be over before the mappings, the tunnel and the endpoint are reset, so
    // that it does not work on them at the same time.
    if (serviceTask) co_await serviceTask->finished(stop);
    throwIfStopped(stop);

    co_await m_context.collaborators.natPortMapping->resetMappings(stop);
    throwIfStopped(stop);
    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        throwIfStopped(stop);
        // Another tunnel may have been stored while this one was stopping. Only the stopped one is
        // dropped from the state.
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
    // The endpoint was published for mappings that have just been reset, so it no longer counts as
    // current.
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
        // Taken before the request and handed over with the answer, so that the heartbeat is
        // applied with the session at the time of asking, not at the time of the reply.
        const auto sessionAtRequest = m_heartbeat.sessionForRequest();
        auto status =
            co_await controlPlane.hostStatus(stop, installation->hostDeviceId, installation->credential, false);
        throwIfStopped(stop);
        if (!state.hasInstallationFor(installation->hostDeviceId)) co_return;
        co_await m_heartbeat.applyHeartbeat(stop, std::move(status), sessionAtRequest);
        throwIfStopped(stop);
        co_await m_pairing.refreshPairState(stop, true);
        throwIfStopped(stop);
        // Without the permission the screen is left out, so a missing grant does not turn the
        // whole refresh into a failure.
        if (state.readiness.value().screenCapture == protocol::PermissionState::granted) {
            co_await m_session.refreshScreen(stop);
        }
    } catch (const async::Cancelled &) {
        // Kept apart from the handler below, so that a stop is passed on and not shown as a
        // refresh error.
        throw;
    } catch (const std::exception &e) {
        // Only the text is kept here; the state is written after the next stop check, so a stopped
        // refresh shows no error.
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

}  // namespace tolvan::host

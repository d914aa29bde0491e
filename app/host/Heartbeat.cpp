#include "host/Heartbeat.h"

#include "async/Clock.h"
#include "host/ErrorText.h"
#include "host/Pairing.h"

#include <algorithm>

namespace tolvan::host {

Heartbeat::Heartbeat(HostAppContext &context, HostSession &session, Pairing &pairing)
    : m_context(context), m_session(session), m_pairing(pairing) {}

QCoro::Task<> Heartbeat::applyHeartbeat(std::stop_token stop, protocol::HostStatusResponse status,
                                        std::optional<protocol::Uuid> sessionAtRequest) {
    if (!sessionAtRequest) co_return;
    if (!status.authorizedSessionIds) co_return;  // no statement about sessions
    const auto &authorized = *status.authorizedSessionIds;
    if (std::find(authorized.begin(), authorized.end(), *sessionAtRequest) != authorized.end()) co_return;
    // The reply says nothing about a session that began after the request was sent.
    if (m_context.state.activeSessionId != sessionAtRequest) co_return;
    co_await m_session.endActiveSession(stop, true);
}

QCoro::Task<protocol::HostStatusResponse> Heartbeat::sendHeartbeat(std::stop_token stop,
                                                                   protocol::ControlPlaneClient controlPlane,
                                                                   account::HostInstallation installation) {
    const auto session = sessionForRequest();
    auto status = co_await controlPlane.hostStatus(stop, installation.hostDeviceId, installation.credential, false);
    throwIfStopped(stop);
    co_await applyHeartbeat(stop, status, session);
    co_return status;
}

QCoro::Task<> Heartbeat::refreshPairState(std::stop_token stop, bool force) {
    auto &state = m_context.state;
    const auto installation = state.installation.value();
    if (!installation) co_return;
    if (!state.authenticatedUserID) co_return;
    const std::string userID = *state.authenticatedUserID;
    const auto now = m_context.platform.clock.monotonicTime();
    if (!force && state.nextPairRefreshAt && now < *state.nextPairRefreshAt) co_return;
    // Set before the requests, so that a failed refresh holds back the next unforced one too.
    state.nextPairRefreshAt = now + kPairRefreshHold;

    std::optional<std::vector<protocol::PairedMac>> paired;
    std::optional<QString> failure;
    try {
        co_await m_pairing.registerPairCodeIfNeeded(stop, *installation, installation->credential, userID);
        throwIfStopped(stop);
        const auto snapshot = co_await m_context.accountInventory.fetchPairSnapshot(
            stop, installation->hostDeviceId, installation->credential, userID);
        throwIfStopped(stop);
        paired = co_await m_pairing.collectPairedMacs(stop, snapshot.pairedMacs);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    throwIfStopped(stop);
    if (failure) {
        if (state.authenticatedUserID == userID) state.pairingError.set(*failure);
        co_return;
    }
    if (state.authenticatedUserID != userID || !state.hasInstallationFor(installation->hostDeviceId)) co_return;
    state.pairedMacs.set(std::move(*paired));
    state.pairingError.set(std::nullopt);
}

}  // namespace tolvan::host

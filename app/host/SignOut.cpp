/*
 * Signs the host out in one fixed order: background work first, then the session, the tunnel, the
 * local presence and last the account's state. Each step needs what a later one removes: the
 * notices need the tunnel, and the presence request needs the installation's id and credential.
 * Stopping partway throws before the final block, so the account's fields are still set then.
 */
#include "host/SignOut.h"

#include "controlplane/ControlPlaneClientError.h"
#include "host/ErrorText.h"
#include "http/HttpClient.h"
#include "log/Log.h"

namespace tolvan::host {

using namespace std::chrono_literals;

SignOut::SignOut(HostAppContext &context, HostSession &session) : m_context(context), m_session(session) {}

QCoro::Task<> SignOut::signOut(std::stop_token stop) {
    auto &state = m_context.state;
    state.cancelHostingTasks();
    // Taking the handle out leaves the state without a service task, while this local copy still
    // lets the code below wait for its end. It is null when none was running, and the wait is then
    // skipped.
    const auto serviceTask = std::exchange(state.serviceTask, nullptr);
    const auto pollTask = m_session.stopPolling();

    if (serviceTask) co_await serviceTask->finished(stop);
    if (pollTask) co_await pollTask->finished(stop);
    throwIfStopped(stop);

    // The notices go the session's way, the tunnel included, so they go before the tunnel stops.
    m_session.notifyController(protocol::RemoteSystemAction::hostSignedOut);
    co_await m_session.endActiveSession(stop, true);
    throwIfStopped(stop);
    // The local copy keeps the tunnel alive across the wait. The state may hold another tunnel by
    // the time it has stopped, so the field is reset only if it still holds this one.
    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        throwIfStopped(stop);
        if (state.directPeerTunnel == tunnel) state.directPeerTunnel.reset();
    }

    if (const auto installation = state.installation.value()) {
        co_await clearLocalPresence(stop, *installation);
        throwIfStopped(stop);
    }

    // Nothing below suspends, so no other coroutine on the main thread resumes between two of
    // these resets.
    state.authenticatedUserID.reset();
    state.installation.set(std::nullopt);
    state.localHostDeviceID.set(std::nullopt);
    state.pairCode.set(std::nullopt);
    state.pairedMacs.set({});
    state.pairingError.set(std::nullopt);
    state.registeredPairCode.reset();
    state.nextPairRefreshAt.reset();
    state.lastPublishedHistoryKey.reset();
    state.nextHistoryRetryAt.reset();
    state.lastPublishedEndpoint.reset();
    state.lastPublishedDisplayName.reset();
    state.didCheckLegacyPrimary = false;
    state.didAttemptTransferCleanup = false;
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
    state.ownershipConflict.set(false);
    state.previousOwnerEmail.set(std::nullopt);
    state.permissionRequestError.set(std::nullopt);
    state.statusMessage.set(QStringLiteral("Sign in to make this Mac available."));
}

QCoro::Task<> SignOut::clearLocalPresence(std::stop_token stop, account::HostInstallation installation) {
    QString base = QString::fromStdString(m_context.platform.localControlPlaneURL.text());
    while (base.endsWith(QLatin1Char('/'))) base.chop(1);
    const QString url = base +
                        QStringLiteral("/tolvan-remote/internal/hosts/") +
                        QString::fromStdString(installation.hostDeviceId.toLowerString()) +
                        QStringLiteral("/signed-out");
    // The id in the path and the bearer credential both come from the installation passed by
    // value, which stays valid while the request is under way.
    const http::HttpRequest request{
        .method = "POST",
        .url = url,
        .headers = {{"Authorization", "Bearer " + QByteArray::fromStdString(installation.credential)}},
        .body = std::nullopt,
        .timeout = 3s,
    };
    std::optional<QString> failure;
    try {
        const auto response = co_await m_context.platform.http->send(request, stop);
        // A status other than 200 takes the same path as a failed request: caught below, logged,
        // and sign-out goes on.
        if (response.status != 200) throw protocol::ControlPlaneClientError::invalidResponse();
    } catch (const async::Cancelled &) {
        // Cancelled is caught ahead of the general handler so that a stop reaches the caller
        // instead of being logged as a failure.
        throw;
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    if (failure) {
        qCCritical(log::hostPresence, "Could not clear local Host presence on sign-out: %s", qUtf8Printable(*failure));
    }
}

}  // namespace tolvan::host

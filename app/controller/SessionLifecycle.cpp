#include "controller/SessionLifecycle.h"

#include "account/EndpointRegistry.h"
#include "async/Cancelled.h"
#include "controller/AccountHostDirectory.h"
#include "controller/ErrorDescription.h"
#include "controller/HostAvailability.h"
#include "room/RemoteVideoTrack.h"

namespace tolvan::controller {

using protocol::HostConnectionState;
using protocol::OnlineHost;

QCoro::Task<> SessionLifecycle::start(std::string userID) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    if (state.authenticatedUserID == userID && state.hasResolvedClientIdentity.value()) co_return;

    co_await disconnect();
    alive.check();
    if (const auto timer = std::exchange(state.connectionTimeoutTask, nullptr)) timer->cancel();
    state.connectionAttemptID.reset();

    state.authenticatedUserID = userID;
    state.hasResolvedClientIdentity.set(false);
    state.hasResolvedHostAvailability.set(false);
    state.statusMessage.set(QStringLiteral("Loading online Macs…"));
    state.controlPlane.reset();
    state.selectedHostID.set(std::nullopt);
    state.installation.set(std::nullopt);

    const auto &platform = m_context.platform;
    const account::EndpointRegistry registry(platform.http, AccountHostDirectory::kDirectoryProjectID,
                                             platform.accountPlaces, platform.user, platform.defaults, platform.clock);
    state.hostDirectory.clear();
    std::vector<OnlineHost> offline;
    for (const auto &entry : registry.cachedHosts(userID)) {
        if (!state.hostDirectory.emplace(entry.hostDeviceID, entry).second) continue;  // the first entry of an id counts
        if (entry.hostDeviceID == state.excludedHostID) continue;
        offline.push_back({entry.hostDeviceID, entry.displayName, distantPast(), entry.url, std::nullopt});
    }
    state.hostAvailability.set({{}, std::move(offline)});

    forgetHostListMarks();

    state.connectionState.set(HostConnectionState::offline());
    state.hasResolvedClientIdentity.set(true);

    try {
        co_await m_context.accountInventory.syncProfile(m_context.lifetime.stop(), userID);
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &failure) {
        alive.check();
        // A start for another user may have run meanwhile; this failure is not that user's.
        if (state.authenticatedUserID == userID) state.directoryError.set(describeError(failure));
    }
    alive.check();
    co_await m_directory.refreshHosts(false);
}

QCoro::Task<> SessionLifecycle::resetForSignOut() {
    const auto alive = m_context.lifetime.watch();
    co_await disconnect();
    alive.check();
    auto &state = m_context.state;
    state.authenticatedUserID.reset();
    state.connectionError.set(std::nullopt);
    state.macHostCredential.reset();
    state.controlPlane.reset();
    state.installation.set(std::nullopt);
    state.hasResolvedClientIdentity.set(false);
    state.hasResolvedHostAvailability.set(false);
    state.hostAvailability.set({});
    state.hostDirectory.clear();
    forgetHostListMarks();
    state.selectedHostID.set(std::nullopt);
}

void SessionLifecycle::forgetHostListMarks() {
    auto &state = m_context.state;
    state.pairedHostEndpoints.clear();
    state.busyHostIDs.set({});
    state.busyFromRejectedConnectIDs.clear();
    state.publiclyReachableHostIDs.set({});
    state.directoryError.set(std::nullopt);
    state.nextDirectoryRetryAt.reset();
    m_directory.cancelDirectoryRetry();
}

QCoro::Task<> SessionLifecycle::disconnect() {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    state.desiredHost.reset();
    state.isEndingLocally = true;
    m_messenger.sendSystemAction(protocol::RemoteSystemAction::endSession);  // false without a session

    const auto loop = state.connectTask;
    if (loop) loop->cancel();
    if (state.attemptTask) state.attemptTask->cancel();
    if (state.connectionTimeoutTask) state.connectionTimeoutTask->cancel();
    if (loop) {
        co_await loop->outcome(m_context.lifetime.stop());
        alive.check();
    }
    co_await m_teardown.tearDownSession();
    alive.check();

    state.connectTask.reset();
    state.connectionState.set(HostConnectionState::offline());
    state.connectionError.set(std::nullopt);
    state.statusMessage.set(QStringLiteral("Choose an online Mac."));
    state.isEndingLocally = false;
}

void SessionLifecycle::setAppInBackground(bool inBackground) {
    auto &state = m_context.state;
    if (state.isAppInBackground.value() == inBackground) return;
    state.isAppInBackground.set(inBackground);
    const Uptime now = m_context.platform.clock.uptime();
    const auto track = state.remoteVideoTrack.value();

    if (inBackground && state.frameObserver && track) track->removeRenderer(state.frameObserver);
    // The time without frames while the viewer was hidden does not count against the session.
    if (state.lastDecodedFrameAt) {
        state.lastDecodedFrameAt = now;
    } else {
        state.waitingForTrackSince = now;
    }
    if (inBackground) return;

    if (track && state.frameObserver) {
        track->removeRenderer(state.frameObserver);
        track->addRenderer(state.frameObserver);
    }
    if (track) state.videoViewRefreshID.set(protocol::Uuid::random());
    if (state.desiredHost && !state.connectTask && state.authenticatedUserID) {
        const auto attemptID = protocol::Uuid::random();
        state.connectionAttemptID = attemptID;
        m_loop.startLoop(attemptID);
    }
}

void SessionLifecycle::refreshVideoView() {
    auto &state = m_context.state;
    if (!state.activeSessionId || state.connectionState.value() != HostConnectionState::connected() ||
        !state.remoteVideoTrack.value() || state.mediaFailed) {
        return;
    }
    state.videoViewRefreshID.set(protocol::Uuid::random());
    state.statusMessage.set(QStringLiteral("Connected to Mac."));
}

}  // namespace tolvan::controller

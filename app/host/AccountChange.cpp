#include "host/AccountChange.h"

#include "host/ErrorText.h"
#include "log/Log.h"

namespace tolvan::host {

AccountChange::AccountChange(HostAppContext &context, LocalState &localState, HostingPipeline &pipeline,
                             HostSession &session)
    : m_context(context), m_localState(localState), m_pipeline(pipeline), m_session(session) {}

QCoro::Task<> AccountChange::startHosting(std::stop_token stop, std::string userID) {
    auto &state = m_context.state;
    const bool sameUser = state.authenticatedUserID == userID;
    // A cancelled task no longer runs the user's pipeline, so it does not count.
    if (sameUser && state.serviceTask && !state.serviceTask->isCancelled()) co_return;
    if (!sameUser) {
        state.pairedMacs.set({});
        state.pairingError.set(std::nullopt);
        // Another account never hosts on this one's enrolment: the next pass reads its own.
        if (state.installation.value()) state.installation.set(std::nullopt);
    }
    state.cancelHostingTasks();  // the service task is replaced once the new run starts
    m_session.stopPolling();

    state.authenticatedUserID = userID;
    const auto run = ++state.hostingRun;

    state.localHostDeviceID.set(std::nullopt);
    state.lastPublishedEndpoint.reset();
    state.lastPublishedDisplayName.reset();
    state.nextPrimaryDirectoryCheckAt.reset();
    state.didCheckLegacyPrimary = false;
    state.didAttemptTransferCleanup = false;
    state.registeredPairCode.reset();
    state.pairCode.set(std::nullopt);
    state.nextPairRefreshAt.reset();
    state.lastPublishedHistoryKey.reset();
    state.nextHistoryRetryAt.reset();
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
    state.ownershipConflict.set(false);
    state.previousOwnerEmail.set(std::nullopt);

    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        throwIfStopped(stop);
        if (state.directPeerTunnel == tunnel) state.directPeerTunnel.reset();
    }

    const auto syncFailure =
        co_await failureText([&] { return m_context.accountInventory.syncProfile(stop, userID); });
    throwIfStopped(stop);
    if (syncFailure) {
        qCCritical(log::accountInventory, "Could not sync Firebase user profile: %s", qUtf8Printable(*syncFailure));
    }

    co_await m_localState.refreshLocalState(stop);
    throwIfStopped(stop);

    // A call that began while this one waited owns the hosting now and starts its own task.
    if (state.hostingRun != run) co_return;
    startServiceTask(std::move(userID));
}

void AccountChange::startServiceTask(std::string userID) {
    auto &state = m_context.state;
    if (state.serviceTask) state.serviceTask->cancel();
    state.serviceTask = async::TaskHandle::make(m_context.lifetime);
    state.serviceTask->start([pipeline = &m_pipeline, userID = std::move(userID)](std::stop_token stop) {
        return pipeline->runHostingPipeline(std::move(stop), userID);
    });
}

}  // namespace tolvan::host

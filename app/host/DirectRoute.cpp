/*
 * Brings up and takes down the host's direct peer side: a listening tunnel, the session poll and
 * the loopback media route. The tunnel is kept in the shared state, where other code can replace
 * it during any wait, so ownership and the signed-in user are checked again after suspensions.
 * Activation advertises the tunnel before it applies the route, and reports readiness only after
 * the status and pair state have been fetched.
 */
#include "host/DirectRoute.h"

#include "host/ErrorText.h"
#include "host/HostAppModel.h"
#include "hostservices/HostServiceControl.h"

namespace tolvan::host {
namespace {

const QString kReadyForDirectPeer = QStringLiteral("Ready for a direct peer connection.");

}  // namespace

void clearServiceError(HostAppState &state) {
    state.hasServiceError.set(false);
    state.serviceErrorCode.set(std::nullopt);
    state.serviceErrorMessage.set(std::nullopt);
}

DirectRoute::DirectRoute(HostAppModel &model) : m_model(model) {}

QCoro::Task<> DirectRoute::advertiseDirectPeerAvailability(std::stop_token stop, std::string userID,
                                                           protocol::Uuid hostDeviceID) {
    auto &context = m_model.context();
    auto &state = context.state;
    // Covers only a finished tunnel: two calls can both get past this while neither has stored
    // one, which the check after listening sorts out.
    if (state.directPeerTunnel) co_return;
    auto tunnel = context.platform.makeTunnel(userID, hostDeviceID);
    // The handlers are set before listening starts, so that an early controller finds them in
    // place.
    tunnel->setMessageHandler(m_model.session().directTunnelMessageHandler());
    tunnel->setConnectionPreparationHandler(m_model.session().directPeerConnectionPreparation());
    tunnel->setScreenStopHandler(m_model.session().directScreenStopHandler());
    co_await tunnel->startHostListening(stop);
    // A tunnel that listens for a run that is over, or next to one made meanwhile, is not kept.
    if (stop.stop_requested() || state.authenticatedUserID != userID || state.directPeerTunnel) {
        // Decided before the next wait, which could change the state. If calls A and B both listen
        // and B stores its tunnel first, A stops its own and returns normally, since a tunnel is
        // in place; a stop or a change of user ends in a cancellation instead.
        const bool overtaken = !stop.stop_requested() && state.authenticatedUserID == userID;
        co_await tunnel->stop();
        if (overtaken) co_return;
        throw async::Cancelled();
    }
    state.directPeerTunnel = std::move(tunnel);
}

void DirectRoute::startSessionPolling(const std::string &userID, const account::HostInstallation &installation,
                                      const protocol::ControlPlaneClient &controlPlane) {
    m_model.session().startPolling({userID, installation, controlPlane});
}

QCoro::Task<> DirectRoute::activateDirectRoute(std::stop_token stop, std::string userID,
                                               account::HostInstallation installation,
                                               protocol::ControlPlaneClient controlPlane) {
    auto &context = m_model.context();
    auto &state = context.state;
    // Run after each wait, so that a run whose user has changed neither takes the next step nor
    // writes to the new user's state.
    const auto stillFor = [&] {
        throwIfStopped(stop);
        if (state.authenticatedUserID != userID) throw async::Cancelled();
    };
    co_await advertiseDirectPeerAvailability(stop, userID, installation.hostDeviceId);
    stillFor();
    co_await context.platform.hostServices.applyDirectPeerRoute(stop);
    stillFor();
    const auto status = co_await m_model.sendHeartbeat(stop, controlPlane, installation);
    stillFor();
    co_await m_model.refreshPairState(stop, false);
    stillFor();
    m_model.importLegacyHistoryIfNeeded(userID, installation);
    clearServiceError(state);
    // A session in progress or waiting to be claimed has its own status to show, which this
    // message would overwrite.
    if (!m_model.session().activeSessionId() && !status.pendingSession) state.statusMessage.set(kReadyForDirectPeer);
}

QCoro::Task<> DirectRoute::stopDirectPeer(std::stop_token stop) {
    auto &state = m_model.context().state;
    m_model.session().stopPolling();
    // The local copy keeps the tunnel alive during the wait, even if the state lets go of it.
    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        throwIfStopped(stop);
        // A tunnel stored by someone else during the wait is left in place.
        if (state.directPeerTunnel == tunnel) state.directPeerTunnel.reset();
    }
}

}  // namespace tolvan::host

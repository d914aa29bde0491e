#include "controller/HostConnectionAttempt.h"

#include "account/EndpointRegistryError.h"
#include "async/Cancelled.h"
#include "controller/ControlPlaneHealth.h"
#include "controller/DirectAvailabilityRead.h"
#include "controller/DirectControllerID.h"
#include "controller/ScreenFrameObserver.h"
#include "http/UrlParts.h"
#include "log/Log.h"
#include "room/RemoteVideoTrack.h"
#include "room/Room.h"

#include <charconv>

namespace tolvan::controller {

using account::EndpointRegistryError;
using async::throwIfStopped;
using protocol::ControlPlaneClient;
using protocol::ControlPlaneClientError;
using protocol::OnlineHost;
using protocol::Url;

namespace {

const QString kWaitingForScreen = QStringLiteral("Waiting for the Mac screen…");

bool isHttps(const Url &url) {
    const auto parts = http::UrlParts::split(url.text());
    return parts && parts->scheme == "https";
}

void logResolvedHost(const ControlPlaneClient &client) {
    const auto parts = http::UrlParts::split(client.baseURL().text());
    const std::string host = parts && parts->host ? *parts->host : std::string();
    long port = 443;
    if (parts && parts->port && !parts->port->empty()) {
        const auto &digits = *parts->port;
        if (std::from_chars(digits.data(), digits.data() + digits.size(), port).ec != std::errc()) port = 0;
    }
    qCInfo(log::remoteConnection, "Resolved selected Host: %s:%ld", host.c_str(), port);
}

}  // namespace

ControlPlaneClient HostConnectionAttempt::clientFor(Url baseURL, std::optional<Url> mediaBaseURL) const {
    return ControlPlaneClient(std::move(baseURL), std::move(mediaBaseURL), m_context.platform.http,
                              m_context.platform.accountToken);
}

QCoro::Task<> HostConnectionAttempt::perform(std::stop_token stop, OnlineHost host, std::shared_ptr<room::Room> room) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    setStage(kStageFinding);

    auto grant = co_await pairedRoute(stop, host);
    alive.check();
    std::optional<ControlPlaneClient> client;
    if (grant) {
        client = grant->controlPlane;
    } else {
        client = co_await resolveControlPlane(stop, host);
        alive.check();
    }
    throwIfStopped(stop);
    state.controlPlane = *client;
    logResolvedHost(*client);

    setStage(kStageRegistering);
    std::optional<std::string> deviceCredential;  // a paired host's session rests on the grant alone
    if (!grant) {
        const auto installation = co_await m_registration.registerClient(stop, host, *client);
        alive.check();
        deviceCredential = installation.credential;
    }
    throwIfStopped(stop);

    setStage(kStageRequesting);
    std::optional<protocol::SessionConnection> session;
    if (grant) {
        session = co_await client->requestPairedSession(stop, host.hostDeviceId, grant->grant);
        alive.check();
        // The session credential is the only way to end a paired session later.
        if (!session->sessionCredential || session->sessionCredential->empty()) {
            throw ControlPlaneClientError::invalidResponse();
        }
    } else {
        session = co_await client->requestSession(stop, host.hostDeviceId, *deviceCredential);
        alive.check();
    }
    state.recordGrantedSession(host, *session, *client, deviceCredential);
    throwIfStopped(stop);

    if (const auto tunnel = state.directPeerTunnel) {
        co_await waitForDirectScreen(stop, tunnel);
    } else {
        co_await waitForRoomScreen(stop, std::move(room), std::move(*session));
    }
}

QCoro::Task<std::optional<HostConnectionAttempt::Grant>> HostConnectionAttempt::pairedRoute(std::stop_token stop,
                                                                                           const OnlineHost &host) {
    const auto alive = m_context.lifetime.watch();
    const auto &state = m_context.state;
    if (!state.desiredHostIsPaired || !state.excludedHostID || !state.macHostCredential || !state.authenticatedUserID) {
        co_return std::nullopt;
    }
    const auto thisMac = *state.excludedHostID;
    const auto macCredential = *state.macHostCredential;
    const auto userID = *state.authenticatedUserID;
    const auto grant =
        co_await m_context.accountInventory.requestPairGrant(stop, thisMac, macCredential, host.hostDeviceId, userID);
    alive.check();
    const bool healthy = co_await isControlPlaneHealthy(stop, *m_context.platform.http, grant.endpoint);
    alive.check();
    // A paired host is reached at the grant's endpoint or not at all.
    if (!healthy) throw EndpointRegistryError(EndpointRegistryError::Case::hostOffline);
    // The paired host belongs to another account: it gets the grant, never this user's ID token,
    // which its owner could otherwise replay as this user.
    co_return Grant{grant.grant,
                    ControlPlaneClient(grant.endpoint, std::nullopt, m_context.platform.http, std::nullopt)};
}

QCoro::Task<ControlPlaneClient> HostConnectionAttempt::resolveControlPlane(std::stop_token stop, OnlineHost host) {
    const auto alive = m_context.lifetime.watch();
    const auto &platform = m_context.platform;
    if (!m_context.state.authenticatedUserID) throw ControlPlaneClientError::invalidConfiguration();
    const auto userID = *m_context.state.authenticatedUserID;
    // Whether the host listens for direct peers, read beside the probe of its public route.
    const DirectAvailabilityRead availability(platform.readDirectAvailability, stop, userID);
    // Only an https endpoint is probed, and not one that its host says does not answer; anything
    // else goes to the tunnel.
    if (host.endpoint && isHttps(*host.endpoint)) {
        // Named: GCC 12 destroys a temporary of a co_await's full expression twice.
        const auto probe = [&http = *platform.http, endpoint = *host.endpoint](std::stop_token s) {
            return isControlPlaneHealthy(std::move(s), http, endpoint);
        };
        const auto healthy = co_await availability.probeBeside<bool>(stop, host.hostDeviceId, probe);
        alive.check();
        if (healthy == true) co_return clientFor(*host.endpoint, std::nullopt);
    }
    const auto listening = co_await availability.result(stop);
    alive.check();
    // A host that does not listen would leave the tunnel waiting out its whole limit.
    if (listening && !listening->contains(host.hostDeviceId)) {
        throw EndpointRegistryError(EndpointRegistryError::Case::hostOffline);
    }
    co_return co_await openDirectRoute(stop, std::move(host));
}

QCoro::Task<ControlPlaneClient> HostConnectionAttempt::openDirectRoute(std::stop_token stop, OnlineHost host) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    if (!state.authenticatedUserID) throw ControlPlaneClientError::invalidConfiguration();
    const auto userID = *state.authenticatedUserID;
    setStage(kStageOpeningDirect);
    state.statusMessage.set(QStringLiteral("Connecting directly to ") + QString::fromStdString(host.displayName) +
                            QChar(0x2026));

    if (const auto earlier = state.directPeerTunnel) {
        co_await earlier->stop();
        alive.check();
    }
    const auto &platform = m_context.platform;
    const auto tunnel = platform.makeTunnel(userID, host.hostDeviceId, directControllerID(platform.defaults));
    state.directPeerTunnel = tunnel;
    tunnel->setMessageHandler(m_inbound.directTunnelMessageHandler());

    std::optional<DirectPeerProxyEndpoints> endpoints;
    std::exception_ptr failure;
    try {
        endpoints = co_await tunnel->connect(stop);
    } catch (const std::exception &) {  // handed on below, once the tunnel is stopped
        failure = std::current_exception();
    }
    if (failure) {
        co_await tunnel->stop();
        if (alive.alive() && state.directPeerTunnel == tunnel) state.directPeerTunnel.reset();
        std::rethrow_exception(failure);
    }
    alive.check();
    co_return clientFor(endpoints->controlPlane, endpoints->liveKit);
}

QCoro::Task<> HostConnectionAttempt::waitForRoomScreen(std::stop_token stop, std::shared_ptr<room::Room> room,
                                                       protocol::SessionConnection session) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    setStage(kStageConnectingRoom);
    const QString url = QString::fromStdString(session.liveKitURL);
    const QString token = QString::fromStdString(session.accessToken);
    co_await room->connect(stop, url, token);
    alive.check();
    throwIfStopped(stop);
    co_await m_media.sendControllerProfile();
    alive.check();

    state.statusMessage.set(kWaitingForScreen);
    setStage(kStageWaitingForFrame);
    auto &clock = m_context.platform.clock;
    while (!state.lastDecodedFrameAt) {
        throwIfStopped(stop);
        if (state.mediaFailed) throw EndpointRegistryError(EndpointRegistryError::Case::hostOffline);
        // A hidden viewer decodes nothing; receipts keep the host sending meanwhile.
        if (state.isAppInBackground.value() && state.remoteVideoTrack.value() && state.remoteVideoTrackSID) {
            ++state.lastReceiptFrameNumber;
            m_media.publishScreenReceipt(state.lastReceiptFrameNumber, state.remoteVideoTrack.value(),
                                         *state.remoteVideoTrackSID, m_context.room.existing());
        }
        co_await clock.sleepFor(stop, kFirstFramePoll);
        alive.check();
    }
}

QCoro::Task<> HostConnectionAttempt::waitForDirectScreen(std::stop_token stop,
                                                         std::shared_ptr<ControllerTunnel> tunnel) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    auto &clock = m_context.platform.clock;
    setStage(kStageWaitingForDirect);
    state.statusMessage.set(kWaitingForScreen);

    std::shared_ptr<room::RemoteVideoTrack> track;
    while (!(track = tunnel->remoteDirectVideoTrack())) {
        throwIfStopped(stop);
        co_await clock.sleepFor(stop, kDirectTrackPoll);
        alive.check();
    }
    state.directVideoTrack.set(track);
    state.waitingForTrackSince = clock.uptime();
    auto report = [post = m_mainThread.poster(), media = &m_media](std::uint64_t count) {
        post([media, count] { media->confirmDirectScreenFrame(count); });
    };
    state.directFrameObserver = std::make_shared<ScreenFrameObserver>(clock, std::move(report));
    track->addRenderer(state.directFrameObserver);

    while (!state.lastDecodedFrameAt) {
        throwIfStopped(stop);
        co_await clock.sleepFor(stop, kFirstFramePoll);
        alive.check();
    }
    co_await m_media.sendControllerProfile();
}

}  // namespace tolvan::controller

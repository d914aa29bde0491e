#pragma once
#include "controller/ClientRegistration.h"
#include "controller/ConnectionAttempt.h"
#include "controller/InboundMessages.h"
#include "controller/MainThreadHandoff.h"
#include "controller/SessionContext.h"
#include "controller/SessionMedia.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/SessionConnection.h"

#include <chrono>

namespace tolvan::controller {

// One connection attempt to a host: the route to its control plane (the grant's endpoint of a
// paired host; else its published https endpoint when that answers the health probe; else the
// direct tunnel), the registration of this controller there (not for a paired host), the
// session request, then the media room or the tunnel's screen, until the first decoded frame.
// Main thread only.
class HostConnectionAttempt final : public ConnectionAttempt {
public:
    // The stage texts, in the order an attempt sets them.
    static constexpr char kStageFinding[] = "Finding the Mac's current address";
    static constexpr char kStageOpeningDirect[] = "Opening a direct peer connection";
    static constexpr char kStageRegistering[] = "Registering this device with the Mac";
    static constexpr char kStageRequesting[] = "Requesting a remote session";
    static constexpr char kStageConnectingRoom[] = "Connecting to the Mac's screen service";
    static constexpr char kStageWaitingForFrame[] = "Waiting for a decoded Mac screen frame";
    static constexpr char kStageWaitingForDirect[] = "Waiting for the Mac's direct screen";

    // How often the waits look for the tunnel's screen track and for the first decoded frame.
    static constexpr std::chrono::milliseconds kDirectTrackPoll{50};
    static constexpr std::chrono::milliseconds kFirstFramePoll{100};

    // All must outlive this.
    HostConnectionAttempt(SessionContext &context, SessionMedia &media, InboundMessages &inbound)
        : m_context(context), m_media(media), m_inbound(inbound), m_registration(context) {}

    QCoro::Task<> perform(std::stop_token stop, protocol::OnlineHost host, std::shared_ptr<room::Room> room) override;

    // The client of `host`'s control plane when no pairing grant is used: its published https
    // endpoint when that is healthy, else the direct tunnel's.
    QCoro::Task<protocol::ControlPlaneClient> resolveControlPlane(std::stop_token stop, protocol::OnlineHost host);
    // Opens the direct tunnel to `host` and returns the client on its loopback endpoints.
    QCoro::Task<protocol::ControlPlaneClient> openDirectRoute(std::stop_token stop, protocol::OnlineHost host);

private:
    struct Grant {
        std::string grant;
        protocol::ControlPlaneClient controlPlane;
    };
    // The grant and its control plane, for a paired host; none when the route is not paired.
    QCoro::Task<std::optional<Grant>> pairedRoute(std::stop_token stop, const protocol::OnlineHost &host);
    QCoro::Task<> waitForRoomScreen(std::stop_token stop, std::shared_ptr<room::Room> room,
                                    protocol::SessionConnection session);
    QCoro::Task<> waitForDirectScreen(std::stop_token stop, std::shared_ptr<ControllerTunnel> tunnel);
    protocol::ControlPlaneClient clientFor(protocol::Url baseURL, std::optional<protocol::Url> mediaBaseURL) const;
    void setStage(const char *stage) { m_context.state.connectionStage = stage; }

    SessionContext &m_context;
    SessionMedia &m_media;
    InboundMessages &m_inbound;
    ClientRegistration m_registration;
    MainThreadHandoff m_mainThread;  // carries the direct screen's frame reports
};

}  // namespace tolvan::controller

#pragma once
#include "account/HostInstallation.h"
#include "controlplane/ControlPlaneClient.h"
#include "core/HostStatusResponse.h"
#include "core/SessionConnection.h"
#include "host/HostOperations.h"
#include "host/HostSession.h"
#include "hostsession/HostDevices.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>
#include <string>

namespace tolvan::hostsession {

// The host's session loop: about four times a second it asks its own control plane for the
// host's status with the claim flag, ends the session in progress when the control plane no
// longer authorises it, and connects each newly claimed session, in the host's media room or,
// while the direct tunnel is open, on the tunnel. A session that fails is reported with
// "TR-SESSION-001" and ends; the host stays online and the loop goes on. Main thread only.
class ScreenReceipts;

class SessionPolling {
public:
    static constexpr std::chrono::milliseconds kPollInterval{250};

    // Every reference must outlive this; `receipts` is only used after construction.
    SessionPolling(host::HostOperations &model, ScreenReceipts &receipts, HostDevices &devices)
        : m_model(model), m_receipts(receipts), m_devices(devices) {}

    // The loop of sessionPollTask: runs until `stop` stops, the signed-in user is no longer the
    // run's, the installation no longer names the run's host, or sessionPollGeneration is no
    // longer the run's. On its way out it clears sessionPollTask and sessionPollGeneration only
    // while the generation is still the run's, so that a loop retired by a newer one leaves the
    // newer one's alone. Never fails.
    QCoro::Task<> pollSessions(std::stop_token stop, host::HostSession::PollRun run);

    // Connects a claimed session through `controlPlane`. Returns when it is connected, and when
    // screen capture is not granted (then the session is ended at the control plane and not
    // taken again). Any other failure ends the session, shows "[TR-SESSION-001] ..." and is
    // thrown; a stop of `stop` ends it too and throws async::Cancelled, reporting nothing.
    QCoro::Task<> connectSession(std::stop_token stop, protocol::SessionConnection session,
                                 protocol::ControlPlaneClient controlPlane);

private:
    QCoro::Task<> applyStatus(std::stop_token stop, protocol::HostStatusResponse status,
                              std::optional<protocol::Uuid> sessionAtRequest, protocol::ControlPlaneClient controlPlane);
    QCoro::Task<> connectInRoom(std::stop_token stop, protocol::SessionConnection session);
    QCoro::Task<> connectOnTunnel(std::stop_token stop, protocol::SessionConnection session,
                                  std::shared_ptr<host::HostTunnel> tunnel);
    void becomeActive(const protocol::SessionConnection &session, host::SessionRoute route);

    host::HostOperations &m_model;
    ScreenReceipts &m_receipts;
    HostDevices &m_devices;
};

}  // namespace tolvan::hostsession

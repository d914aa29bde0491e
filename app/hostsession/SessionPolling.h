#pragma once
#include "controlplane/ControlPlaneClient.h"
#include "core/HostStatusResponse.h"
#include "core/SessionConnection.h"
#include "host/HostOperations.h"
#include "host/HostSession.h"
#include "hostsession/HostDevices.h"
#include "hostsession/ScreenPublication.h"
#include "hostsession/SessionEnd.h"
#include "hostsession/SessionPlatform.h"
#include "hostsession/SessionState.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>

namespace tolvan::hostsession {

class ScreenReceipts;

// The host's session loop: about four times a second it asks its own control plane for the
// host's status with the claim flag, ends the session in progress when the control plane no
// longer authorises it, and connects each newly claimed session, in the host's media room or,
// while the direct tunnel is open, on the tunnel. A session that fails is reported with
// "TR-SESSION-001" and ends; the host stays online and the loop goes on. Main thread only.
class SessionPolling {
public:
    static constexpr std::chrono::milliseconds kPollInterval{250};

    // Every reference must outlive this; `receipts` and `devices` are only used after construction.
    SessionPolling(SessionState &state, host::HostOperations &host, const SessionPlatform &platform, SessionEnd &end,
                   ScreenPublication &screen, ScreenReceipts &receipts, HostDevices &devices)
        : m_state(state),
          m_host(host),
          m_platform(platform),
          m_end(end),
          m_screen(screen),
          m_receipts(receipts),
          m_devices(devices) {}

    // Starts a loop of a new generation in sessionPollTask, unless one runs.
    void start(host::HostSession::PollRun run);
    // Retires the loop's generation and cancels its task without waiting; yields the task.
    std::shared_ptr<async::TaskHandle> stop();

    // The loop of sessionPollTask: runs until `stop` stops, the signed-in user is no longer the
    // run's, the installation no longer names the run's host, or its generation is no longer the
    // current one. On its way out it clears sessionPollTask and retires its generation only while
    // that is still current, so that a loop retired by a newer one leaves the newer one's alone.
    // Never fails.
    QCoro::Task<> pollSessions(std::stop_token stop, host::HostSession::PollRun run, std::uint64_t generation);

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
    void becomeActive(const protocol::SessionConnection &session, SessionRoute route);

    SessionState &m_state;
    host::HostOperations &m_host;
    const SessionPlatform &m_platform;
    SessionEnd &m_end;
    ScreenPublication &m_screen;
    ScreenReceipts &m_receipts;
    HostDevices &m_devices;
};

}  // namespace tolvan::hostsession

#pragma once
#include "core/MessageEnvelope.h"
#include "core/ScreenReceipt.h"
#include "host/HostOperations.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionEnd.h"
#include "hostsession/SessionState.h"
#include "hostsession/SessionTasks.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <stop_token>
#include <string>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostsession {

// The controller's screen receipts: a session counts as working only while its controller keeps
// confirming decoded frames. Receipts move the state to "connected" (or "viewOnly" without
// event posting), the watchdog repairs the session when the first receipt does not come within
// 25 s or receipts stop for 12 s, and input is admitted only while the last receipt is fresh.
// Times are the system uptime of the session's clock. Main thread only.
class ScreenReceipts {
public:
    static constexpr std::chrono::seconds kCheckInterval{2};
    static constexpr std::chrono::seconds kFirstReceiptWindow{25};
    // The identity and track of the controller of a session on the direct tunnel.
    static constexpr const char *kDirectIdentity = "direct-controller";
    static constexpr const char *kDirectTrack = "direct-screen";

    // Every reference must outlive this; `tasks` is only used after construction.
    ScreenReceipts(SessionState &state, host::HostOperations &host, async::Clock &clock, SessionDevices &devices,
                   SessionEnd &end, SessionTasks &tasks);

    // Watches the session's receipts from now on, in place of any earlier watch.
    void startScreenReceiptWatchdog(const protocol::Uuid &sessionID);
    // Ends the session in progress without telling its controller, resets the router mappings
    // and forgets the published endpoint, so that the next pass sets the public route up afresh
    // ("[TR-SESSION-002] ..."). Does nothing without a session and its controller; stops after
    // the end when another session became active meanwhile. Never fails; throws
    // async::Cancelled when `stop` stops.
    QCoro::Task<> repairMediaRoute(std::stop_token stop);

    // A receipt that came as room data from `sender` (its room identity).
    void roomReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope, const std::string &sender);
    // A receipt or a still-displayed message that came over the tunnel.
    void tunnelReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope);
    void tunnelStillDisplayed(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope);

    // Whether input may be injected now: event posting is granted and the session's last receipt
    // is younger than 12 s.
    bool admitsInput() const;

private:
    QCoro::Task<> watch(std::stop_token stop, protocol::Uuid sessionID);
    // The repair of a session whose controller stopped confirming the screen; a session over the
    // direct tunnel also gives the tunnel's connection up, which may not notice its own loss.
    void startRepair(bool dropTunnelConnection);
    QCoro::Task<> repairAfterExpiry(std::stop_token stop, bool dropTunnelConnection);
    void showReceiving();
    void recordActivity(const protocol::Uuid &sessionID);
    void verifyController();
    protocol::ScreenReceiptGate::Seconds now() const;

    SessionState &m_state;
    host::HostOperations &m_host;
    async::Clock &m_clock;
    SessionDevices &m_devices;
    SessionEnd &m_end;
    SessionTasks &m_tasks;
};

}  // namespace tolvan::hostsession

/*
 * Controller receipts enter through roomReceipt, tunnelReceipt and tunnelStillDisplayed and are
 * judged by the gate in the shared SessionState; without a gate they are dropped. An accepted
 * receipt updates the shown connection, the session log and the account record. The watchdog reads
 * the same gate and hands an expired session to a repair task, which ends it through SessionEnd
 * and then resets the public route. The session must already be active when its watchdog starts,
 * because a check that finds another id ends the watch without a repair.
 */
#include "hostsession/ScreenReceipts.h"

#include "async/Clock.h"
#include "host/ErrorText.h"
#include "hostsession/InputAdmission.h"
#include "log/Log.h"

namespace tolvan::hostsession {

using protocol::HostConnectionState;

ScreenReceipts::ScreenReceipts(SessionState &state, host::HostOperations &host, async::Clock &clock,
                               SessionDevices &devices, SessionEnd &end, SessionTasks &tasks)
    : m_state(state), m_host(host), m_clock(clock), m_devices(devices), m_end(end), m_tasks(tasks) {}

// Receipts are stamped and aged on this one uptime clock, so setting the wall time can neither
// expire a session nor keep it alive.
protocol::ScreenReceiptGate::Seconds ScreenReceipts::now() const {
    return std::chrono::duration_cast<protocol::ScreenReceiptGate::Seconds>(m_clock.uptime());
}

void ScreenReceipts::startScreenReceiptWatchdog(const protocol::Uuid &sessionID) {
    auto &state = m_state;
    // The handle is replaced on the next line, so this is the last chance to reach the earlier
    // loop through the state.
    if (state.screenReceiptWatchdog) state.screenReceiptWatchdog->cancel();
    state.screenReceiptWatchdog = async::TaskHandle::make(m_host.lifetime());
    state.screenReceiptWatchdog->start(
        [this, sessionID](std::stop_token stop) { return watch(std::move(stop), sessionID); });
}

// The id is taken by value because the coroutine suspends before using it, when the caller's
// reference may be gone.
QCoro::Task<> ScreenReceipts::watch(std::stop_token stop, protocol::Uuid sessionID) {
    const auto start = now();
    for (;;) {
        co_await m_clock.sleepFor(stop, kCheckInterval);
        host::throwIfStopped(stop);
        const auto &state = m_state;
        // Also true when no session is active, since an empty optional equals no id.
        if (state.activeSessionId != sessionID) co_return;
        const auto at = now();
        const auto &gate = state.screenReceiptGate;
        const auto receivedAt = gate ? gate->receivedAt() : std::nullopt;
        // Started at 100 s with no receipt, the check at 124 s still waits and the one at 126 s
        // repairs. With a last receipt at 104 s, 114 s waits and 116 s repairs, as 12 is not less
        // than 12. A missing gate counts as no receipt yet.
        const bool waiting = receivedAt ? at - *receivedAt < protocol::ScreenReceiptGate::freshnessWindow
                                        : at - start < kFirstReceiptWindow;
        if (waiting) continue;
        qCInfo(log::hostConnection, "Screen receipt expired; repairing route for session %s",
               sessionID.toString().c_str());
        // The route is read now because the repair's teardown clears activeSessionRoute.
        startRepair(state.activeSessionRoute == hostsession::SessionRoute::direct);
        co_return;
    }
}

// In a task of its own: the repair ends the session, which cancels the watchdog.
void ScreenReceipts::startRepair(bool dropTunnelConnection) {
    m_tasks.spawn([this, dropTunnelConnection](std::stop_token stop) {
        return repairAfterExpiry(std::move(stop), dropTunnelConnection);
    });
}

QCoro::Task<> ScreenReceipts::repairAfterExpiry(std::stop_token stop, bool dropTunnelConnection) {
    // Held from before the repair, so the connection dropped below is that of the tunnel in use
    // when the session expired.
    const auto tunnel = m_host.directPeerTunnel();
    co_await repairMediaRoute(stop);
    // Unless a new session took the tunnel meanwhile.
    if (dropTunnelConnection && tunnel && !m_state.activeSessionId) tunnel->dropPeerConnection();
}

QCoro::Task<> ScreenReceipts::repairMediaRoute(std::stop_token stop) {
    auto &state = m_state;
    if (!state.activeSessionId || state.connectedDevices.value().empty()) co_return;
    m_host.showConnection(HostConnectionState::reconnecting(1));
    m_devices.inputInjector->releaseAll();
    co_await m_end.endActiveSession(stop, false);
    // The teardown runs on after a stop request, so the request takes effect only here, before the
    // route is touched.
    host::throwIfStopped(stop);
    if (state.activeSessionId) co_return;  // a new session connected meanwhile
    co_await m_host.resetPublicRoute(stop);
    host::throwIfStopped(stop);
    // Shown last, because the teardown sets its own waiting text.
    m_host.showStatus(QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
}

void ScreenReceipts::roomReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope,
                                 const std::string &sender) {
    auto &state = m_state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    // The gate takes receipts of its session, its controller's identity and its track only.
    if (!state.screenReceiptGate->accept(envelope.payload, envelope.sessionID, sender, now())) return;
    // Read before showReceiving changes it, so the log line marks the move to a confirmed screen
    // and is not repeated for each later receipt.
    const auto kind = m_host.connectionState().kind();
    if (kind != HostConnectionState::Kind::connected && kind != HostConnectionState::Kind::viewOnly) {
        qCInfo(log::hostConnection, "Controller decoded screen for session %s", envelope.sessionID.toString().c_str());
    }
    showReceiving();
    recordActivity(envelope.sessionID);
    verifyController();
}

// The session log's entry of the connected controller, on either route.
void ScreenReceipts::recordActivity(const protocol::Uuid &sessionID) {
    const auto &devices = m_state.connectedDevices.value();
    if (devices.empty()) return;
    m_devices.remoteSessionLog->recordActivity(sessionID, devices.front(), m_clock.wallTime());
}

void ScreenReceipts::tunnelReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope) {
    auto &state = m_state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    // The message brings no sender, so the fixed identity is passed. connectOnTunnel builds the
    // gate with the same constant; if the two differed, tunnel receipts would be refused.
    if (!state.screenReceiptGate->accept(envelope.payload, envelope.sessionID, kDirectIdentity, now())) return;
    showReceiving();
    recordActivity(envelope.sessionID);
    verifyController();
}

void ScreenReceipts::tunnelStillDisplayed(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope) {
    auto &state = m_state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    // Only the gate hears of this message: the shown state, the log and the controller's
    // verification stay as they are.
    state.screenReceiptGate->refresh(envelope.payload, envelope.sessionID, kDirectIdentity, now());
}

bool ScreenReceipts::admitsInput() const {
    return hostsession::admitsInput(m_state, m_host.eventPostingPermission(), m_clock.uptime());
}

void ScreenReceipts::showReceiving() {
    // Every permission value other than granted gives viewOnly.
    m_host.showConnection(m_host.eventPostingPermission() == protocol::PermissionState::granted
                              ? HostConnectionState::connected()
                              : HostConnectionState::viewOnly());
    m_host.showStatus(QStringLiteral("The controller is receiving this Mac's screen."));
}

// The permissions again, then the account service's record of the verified controller.
void ScreenReceipts::verifyController() {
    // Spawned, so that handling a receipt does not wait for it. A stop during the refresh skips
    // the record.
    m_tasks.spawn([operations = &m_host](std::stop_token stop) -> QCoro::Task<> {
        co_await operations->refreshLocalState(stop);
        host::throwIfStopped(stop);
        co_await operations->recordVerifiedControllerSession(stop);
    });
}

}  // namespace tolvan::hostsession

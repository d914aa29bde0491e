#include "hostsession/ScreenReceipts.h"

#include "host/ErrorText.h"
#include "host/InputAdmission.h"
#include "log/Log.h"

namespace tolvan::hostsession {

using protocol::HostConnectionState;

ScreenReceipts::ScreenReceipts(host::HostOperations &model, SessionTasks &tasks) : m_model(model), m_tasks(tasks) {}

protocol::ScreenReceiptGate::Seconds ScreenReceipts::now() const {
    return std::chrono::duration_cast<protocol::ScreenReceiptGate::Seconds>(
        m_model.context().platform.clock.uptime());
}

void ScreenReceipts::startScreenReceiptWatchdog(const protocol::Uuid &sessionID) {
    auto &context = m_model.context();
    auto &state = context.state;
    if (state.screenReceiptWatchdog) state.screenReceiptWatchdog->cancel();
    state.screenReceiptWatchdog = async::TaskHandle::make(context.lifetime);
    state.screenReceiptWatchdog->start(
        [this, sessionID](std::stop_token stop) { return watch(std::move(stop), sessionID); });
}

QCoro::Task<> ScreenReceipts::watch(std::stop_token stop, protocol::Uuid sessionID) {
    auto &context = m_model.context();
    const auto start = now();
    for (;;) {
        co_await context.platform.clock.sleepFor(stop, kCheckInterval);
        host::throwIfStopped(stop);
        const auto &state = context.state;
        if (state.activeSessionId != sessionID) co_return;
        const auto at = now();
        const auto &gate = state.screenReceiptGate;
        const auto receivedAt = gate ? gate->receivedAt() : std::nullopt;
        const bool waiting = receivedAt ? at - *receivedAt < protocol::ScreenReceiptGate::freshnessWindow
                                        : at - start < kFirstReceiptWindow;
        if (waiting) continue;
        qCInfo(log::hostConnection, "Screen receipt expired; repairing route for session %s",
               sessionID.toString().c_str());
        startRepair(state.activeSessionRoute == host::SessionRoute::direct);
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
    const auto tunnel = m_model.context().state.directPeerTunnel;
    co_await repairMediaRoute(stop);
    // Unless a new session took the tunnel meanwhile.
    if (dropTunnelConnection && tunnel && !m_model.context().state.activeSessionId) tunnel->dropPeerConnection();
}

QCoro::Task<> ScreenReceipts::repairMediaRoute(std::stop_token stop) {
    auto &context = m_model.context();
    auto &state = context.state;
    if (!state.activeSessionId || state.connectedDevices.value().empty()) co_return;
    state.connectionState.set(HostConnectionState::reconnecting(1));
    context.collaborators.inputInjector->releaseAll();
    co_await m_model.endActiveSession(stop, false);
    host::throwIfStopped(stop);
    if (state.activeSessionId) co_return;  // a new session connected meanwhile
    co_await context.collaborators.natPortMapping->resetMappings(stop);
    host::throwIfStopped(stop);
    state.lastPublishedEndpoint.reset();
    state.statusMessage.set(QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
}

void ScreenReceipts::roomReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope,
                                 const std::string &sender) {
    auto &context = m_model.context();
    auto &state = context.state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    // The gate takes receipts of its session, its controller's identity and its track only.
    if (!state.screenReceiptGate->accept(envelope.payload, envelope.sessionID, sender, now())) return;
    const auto kind = state.connectionState.value().kind();
    if (kind != HostConnectionState::Kind::connected && kind != HostConnectionState::Kind::viewOnly) {
        qCInfo(log::hostConnection, "Controller decoded screen for session %s", envelope.sessionID.toString().c_str());
    }
    showReceiving();
    recordActivity(envelope.sessionID);
    verifyController();
}

// The session log's entry of the connected controller, on either route.
void ScreenReceipts::recordActivity(const protocol::Uuid &sessionID) {
    auto &context = m_model.context();
    const auto &devices = context.state.connectedDevices.value();
    if (devices.empty()) return;
    context.collaborators.remoteSessionLog->recordActivity(sessionID, devices.front(), context.platform.clock.wallTime());
}

void ScreenReceipts::tunnelReceipt(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope) {
    auto &state = m_model.context().state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    if (!state.screenReceiptGate->accept(envelope.payload, envelope.sessionID, kDirectIdentity, now())) return;
    showReceiving();
    recordActivity(envelope.sessionID);
    verifyController();
}

void ScreenReceipts::tunnelStillDisplayed(const protocol::MessageEnvelope<protocol::ScreenReceipt> &envelope) {
    auto &state = m_model.context().state;
    if (envelope.protocolVersion != protocol::RemoteProtocolVersion::current || !state.screenReceiptGate) return;
    state.screenReceiptGate->refresh(envelope.payload, envelope.sessionID, kDirectIdentity, now());
}

bool ScreenReceipts::admitsInput() const {
    const auto &context = m_model.context();
    return host::admitsInput(context.state, context.platform.clock.uptime());
}

void ScreenReceipts::showReceiving() {
    auto &state = m_model.context().state;
    state.connectionState.set(state.eventPostingPermission.value() == protocol::PermissionState::granted
                                  ? HostConnectionState::connected()
                                  : HostConnectionState::viewOnly());
    state.statusMessage.set(QStringLiteral("The controller is receiving this Mac's screen."));
}

// The permissions again, then the account service's record of the verified controller.
void ScreenReceipts::verifyController() {
    m_tasks.spawn([model = &m_model](std::stop_token stop) -> QCoro::Task<> {
        co_await model->refreshLocalState(stop);
        host::throwIfStopped(stop);
        co_await model->recordVerifiedControllerSession(stop);
    });
}

}  // namespace tolvan::hostsession

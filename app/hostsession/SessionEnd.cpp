#include "hostsession/SessionEnd.h"

#include "host/ErrorText.h"
#include "log/Log.h"
#include "room/Room.h"

namespace tolvan::hostsession {

using host::describeError;
using host::throwIfStopped;

SessionEnd::SessionEnd(SessionState &state, host::HostOperations &host, HostMessenger &messenger,
                       SessionDevices &devices)
    : m_state(state), m_host(host), m_messenger(messenger), m_devices(devices) {}

QCoro::Task<> SessionEnd::endActiveSession(std::stop_token, bool notifyController) {
    auto &state = m_state;
    // A half-done teardown would leave the capture, the room or the tunnel's screen running, so
    // it goes on when its caller stops, and only the model's end stops it.
    const auto lifetime = m_host.lifetime();
    if (notifyController) m_messenger.notifyController(protocol::RemoteSystemAction::endSession);

    if (state.screenReceiptWatchdog) state.screenReceiptWatchdog->cancel();
    state.screenReceiptWatchdog.reset();
    state.screenReceiptGate.reset();
    const auto ended = state.activeSessionId;
    if (ended) {
        state.locallyEndedSessionId = ended;
        m_devices.remoteSessionLog->endSession(*ended);
    }
    m_devices.inputInjector->releaseAll();
    const auto capturer = std::exchange(state.fullDisplayCapturer, nullptr);
    state.activeSessionId.reset();
    state.activeSessionRoute.reset();
    state.screenPublication.reset();
    state.connectedDevices.set({});
    m_host.showConnection(protocol::HostConnectionState::offline());
    m_host.showStatus(QStringLiteral("Waiting for a signed-in device."));
    m_host.mediaRoom().removeDelegate();
    // The ended session's room: a session that connects meanwhile gets a room of its own.
    const auto room = m_host.mediaRoom().current();

    const auto installation = m_host.installation();
    if (ended && installation && state.sessionControlPlane) {
        const auto controlPlane = *state.sessionControlPlane;
        try {
            co_await controlPlane.endSession(lifetime, *ended, installation->credential);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &e) {
            qCCritical(log::hostConnection, "Could not end session %s at the control plane: %s",
                       ended->toString().c_str(), qUtf8Printable(describeError(e)));
        }
        throwIfStopped(lifetime);
    }
    // While the control plane answered, the next session may have connected on the tunnel.
    const bool nextSessionStarted = state.activeSessionId.has_value();
    if (const auto tunnel = m_host.directPeerTunnel(); tunnel && !nextSessionStarted) tunnel->setHostSessionBusy(false);
    if (capturer) co_await capturer->stop();
    throwIfStopped(lifetime);
    if (const auto tunnel = m_host.directPeerTunnel(); tunnel && !state.activeSessionId) {
        co_await tunnel->stopDirectScreenShare();
        throwIfStopped(lifetime);
    }
    co_await room->disconnect();
    throwIfStopped(lifetime);
    co_await m_host.refreshLocalState(lifetime);
}

}  // namespace tolvan::hostsession

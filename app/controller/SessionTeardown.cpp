#include "controller/SessionTeardown.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "controller/ScreenFrameObserver.h"
#include "room/RemoteVideoTrack.h"
#include "room/Room.h"

namespace tolvan::controller {

QCoro::Task<> SessionTeardown::tearDownSession() {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;

    if (const auto timer = std::exchange(state.connectionTimeoutTask, nullptr)) timer->cancel();
    m_context.room.removeDelegate();

    if (state.frameObserver && state.remoteVideoTrack.value()) state.remoteVideoTrack.value()->removeRenderer(state.frameObserver);
    if (state.directFrameObserver && state.directVideoTrack.value()) {
        state.directVideoTrack.value()->removeRenderer(state.directFrameObserver);
    }
    state.frameObserver.reset();
    state.directFrameObserver.reset();

    const auto sessionID = std::exchange(state.activeSessionId, std::nullopt);
    const auto controlPlane = std::exchange(state.activeSessionControlPlane, std::nullopt);
    const auto credential = std::exchange(state.activeSessionCredential, std::nullopt);
    state.activeSessionHostIdentity.reset();

    state.remoteVideoTrack.set(nullptr);
    state.directVideoTrack.set(nullptr);
    state.remoteVideoTrackSID.reset();
    state.lastDecodedFrameAt.reset();
    state.lastReceiptFrameNumber = 0;
    state.lastDirectLivenessAt = Uptime{0};
    state.connectedAt.set(std::nullopt);
    state.availableDisplays.set({});
    state.availableDesktops.set({});
    state.activeDisplayID.set(std::nullopt);
    state.pendingClipboardRequests.clear();  // their timers then end without a notice
    state.clipboardNotice.set(std::nullopt);

    if (const auto room = m_context.room.existing()) {
        co_await room->disconnect();
        alive.check();
    }

    if (sessionID && controlPlane && credential) {
        // Through a tunnel that lost its path the request would wait out its whole time-out, and
        // with it the next attempt; it gets a few seconds there.
        const auto tunnel = state.directPeerTunnel;
        std::stop_source bound;
        const std::stop_callback withTheModel(m_context.lifetime.stop(), [bound]() mutable { bound.request_stop(); });
        auto &clock = m_context.platform.clock;
        const auto timer = clock.startTimer(kEndOverTunnelLimit, [bound, overTunnel = tunnel != nullptr]() mutable {
            if (overTunnel) bound.request_stop();
        });
        try {
            if (!tunnel || tunnel->isOpen()) co_await controlPlane->endSession(bound.get_token(), *sessionID, *credential);
        } catch (const async::Cancelled &) {
            alive.check();  // the model went; else the bound passed, which is no failure either
        } catch (const std::exception &) {
            // Whatever failed (the token, the transport, the service), the host ends an abandoned
            // session on its own; there is nothing to tell the user.
        }
        alive.check();
        clock.cancelTimer(timer);
    }

    if (const auto tunnel = state.directPeerTunnel) {
        co_await tunnel->stop();
        alive.check();
        if (m_context.state.directPeerTunnel == tunnel) m_context.state.directPeerTunnel.reset();
    }
}

}  // namespace tolvan::controller

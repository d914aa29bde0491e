#include "controller/ConnectionLoop.h"

#include "async/Cancelled.h"
#include "controller/AttemptFailure.h"
#include "controller/ScreenFrameObserver.h"
#include "core/RecoveryPolicy.h"
#include "log/Log.h"
#include "room/Room.h"

#include <algorithm>

namespace tolvan::controller {

using protocol::HostConnectionState;
using protocol::OnlineHost;
using protocol::Uuid;

namespace {

const QString kConnectionLost = QStringLiteral("Connection lost. Reconnecting automatically…");
const QString kDirectInterrupted = QStringLiteral("Connection interrupted. The direct connection is reconnecting…");

QString connectingText(const OnlineHost &host) {
    return QStringLiteral("Connecting to ") + QString::fromStdString(host.displayName) + QChar(0x2026);
}

// The time limit of one attempt: cancels the attempt, then disconnects its room. A cancelled
// limit just ends. It changes no field of the model.
QCoro::Task<> limitAttempt(std::stop_token stop, async::Clock &clock, std::shared_ptr<async::TaskHandle> attempt,
                           std::shared_ptr<room::Room> room, std::shared_ptr<bool> timedOut) {
    co_await clock.sleepFor(stop, ConnectionLoop::kAttemptTimeLimit);
    *timedOut = true;
    attempt->cancel();
    co_await room->disconnect();
}

}  // namespace

void ConnectionLoop::connect() {
    auto &state = m_context.state;
    const auto host = state.selectedHost();
    if (!host || state.connectTask) return;
    if (state.busyHostIDs.value().contains(host->hostDeviceId)) {
        state.connectionError.set(RemoteSessionState::kBusyHostText);
        return;
    }
    state.desiredHost = *host;
    state.desiredHostIsPaired = state.pairedHostEndpoints.contains(host->hostDeviceId);
    const auto attemptID = Uuid::random();
    state.connectionAttemptID = attemptID;
    state.connectionError.set(std::nullopt);
    state.connectionState.set(HostConnectionState::connecting());
    state.statusMessage.set(connectingText(*host));
    startLoop(attemptID);
}

void ConnectionLoop::startLoop(Uuid attemptID) {
    m_context.state.connectTask = m_context.lifetime.startTask(
        [this, attemptID](std::stop_token stop) { return run(std::move(stop), attemptID); });
}

QCoro::Task<> ConnectionLoop::run(std::stop_token stop, Uuid attemptID) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;  // used only while `alive` holds
    std::int64_t failures = 0;      // consecutive failed attempts since the start or the last loss
    bool lost = false;              // an established session of this loop was lost

    for (;;) {
        const bool ending = stop.stop_requested() || !state.desiredHost || !state.authenticatedUserID;
        co_await m_teardown.tearDownSession();
        if (ending) {
            finish(attemptID);
            co_return;
        }
        if (stop.stop_requested() || !state.desiredHost) {
            co_await endAfterTeardown(attemptID);
            co_return;
        }

        const auto room = m_context.room.replace();
        state.mediaFailed = false;
        const std::int64_t attempt = failures + 1;
        state.connectionState.set(attempt == 1 && !lost ? HostConnectionState::connecting()
                                                        : HostConnectionState::reconnecting(attempt));
        state.statusMessage.set(connectingText(*state.desiredHost));
        const OnlineHost host = *state.desiredHost;
        const auto outcome = co_await runAttempt(stop, host, room);

        if (!outcome.error) {
            cancelAttemptTimer();
            co_await supervise(stop);
            // The established session is lost.
            lost = true;
            failures = 0;
            state.attemptTask.reset();
            cancelAttemptTimer();
            if (stop.stop_requested() || !state.desiredHost) {
                co_await endAfterTeardown(attemptID);
                co_return;
            }
            state.connectionState.set(HostConnectionState::reconnecting(1));
            state.statusMessage.set(kConnectionLost);
            if (!co_await backOff(stop, 1)) {
                co_await endAfterTeardown(attemptID);
                co_return;
            }
            continue;
        }

        if (stop.stop_requested() || !state.desiredHost) {
            co_await endAfterTeardown(attemptID);
            co_return;
        }
        const auto failure = AttemptFailure::classify(outcome.error, state.connectionStage, outcome.timedOut);
        switch (failure.kind) {
        case AttemptFailure::Kind::busyHost:
            state.desiredHost.reset();
            state.busyFromRejectedConnectIDs.insert(host.hostDeviceId);
            state.busyHostIDs.modify([&](auto &ids) { ids.insert(host.hostDeviceId); });
            state.connectionError.set(std::nullopt);
            state.statusMessage.set(RemoteSessionState::kBusyHostText);
            co_await endAfterTeardown(attemptID);
            co_return;
        case AttemptFailure::Kind::finalRefusal:
            state.desiredHost.reset();
            state.connectionError.set(failure.description);
            co_await endAfterTeardown(attemptID);
            co_return;
        case AttemptFailure::Kind::retry:
            break;
        }
        qCCritical(log::remoteConnection, "Recovery attempt failed: %s", qUtf8Printable(failure.description));
        m_context.platform.standardOutput("Connection attempt failed at " + state.connectionStage + ": " +
                                          failure.description.toStdString());
        state.connectionError.set(failure.description);
        failures = attempt;
        state.attemptTask.reset();
        cancelAttemptTimer();
        state.connectionState.set(HostConnectionState::reconnecting(attempt));
        state.statusMessage.set(kConnectionLost);
        if (!co_await backOff(stop, attempt)) {
            co_await endAfterTeardown(attemptID);
            co_return;
        }
    }
}

QCoro::Task<ConnectionLoop::AttemptOutcome> ConnectionLoop::runAttempt(std::stop_token stop, OnlineHost host,
                                                                       std::shared_ptr<room::Room> room) {
    const auto alive = m_context.lifetime.watch();
    auto &state = m_context.state;
    auto timedOut = std::make_shared<bool>(false);
    const auto attempt = m_context.lifetime.startTask(
        [&seam = m_attempt, host, room](std::stop_token s) { return seam.perform(std::move(s), host, room); });
    state.attemptTask = attempt;
    state.connectionTimeoutTask =
        m_context.lifetime.startTask([&clock = m_context.platform.clock, attempt, room, timedOut](std::stop_token s) {
            return limitAttempt(std::move(s), clock, attempt, room, timedOut);
        });

    std::exception_ptr error;
    try {
        error = (co_await attempt->outcome(stop)).error;
    } catch (const async::Cancelled &) {
        alive.check();  // the loop itself was cancelled, which its caller sees
        error = std::current_exception();
    }
    alive.check();
    co_return AttemptOutcome{error, *timedOut};
}

QCoro::Task<> ConnectionLoop::supervise(std::stop_token stop) {
    const auto alive = m_context.lifetime.watch();
    // The direct screen's watch ends with the supervision, however it ends (with the model, the
    // loop's destructor ends it).
    const struct EndWatch {
        ConnectionLoop &loop;
        const ModelLifetime::Watch &alive;
        ~EndWatch() {
            if (alive.alive()) loop.endDirectScreenWatch();
        }
    } endWatch{*this, alive};
    auto &state = m_context.state;
    auto &clock = m_context.platform.clock;
    for (;;) {
        if (stop.stop_requested() || !state.desiredHost || state.mediaFailed) co_return;
        const Uptime now = clock.uptime();
        const Uptime lastFrame = state.lastDecodedFrameAt.value_or(state.waitingForTrackSince);
        if (state.directPeerTunnel) {
            if (!state.directPeerTunnel->isOpen()) co_return;
            // The direct screen's frames are counted in the background too, and a still screen
            // is sent again every second: frames that stop are a loss, as on the room path.
            if (now - lastDirectScreenSign() >= kFrameLossLimit) co_return;
            watchDirectScreen();
            m_media.sendDirectLiveness(now);
        }
        if (state.isAppInBackground.value()) {
            // The hidden viewer decodes nothing; receipts keep the host sending.
            if (state.remoteVideoTrack.value() && state.remoteVideoTrackSID) {
                ++state.lastReceiptFrameNumber;
                m_media.publishScreenReceipt(state.lastReceiptFrameNumber, state.remoteVideoTrack.value(),
                                             *state.remoteVideoTrackSID, m_context.room.current());
            }
        } else if (!state.directPeerTunnel) {
            if (now - lastFrame >= kFrameLossLimit) co_return;
        }
        try {
            co_await clock.sleepFor(stop, kSupervisionInterval);
        } catch (const async::Cancelled &) {
            alive.check();
            co_return;  // the loop is cancelled: the caller ends it
        }
        alive.check();
    }
}

Uptime ConnectionLoop::lastDirectScreenSign() const {
    const auto &state = m_context.state;
    const auto &observer = state.directFrameObserver;
    const auto seen = observer ? observer->lastPictureAt() : std::nullopt;
    return std::max(state.lastDecodedFrameAt.value_or(state.waitingForTrackSince), seen.value_or(Uptime{0}));
}

void ConnectionLoop::watchDirectScreen() {
    if (m_directScreenWatch) return;
    auto &clock = m_context.platform.clock;
    const auto silence = clock.uptime() - lastDirectScreenSign();
    if (silence >= kDirectInterruptionLimit) {
        // Shown until the next picture's receipt makes the session connected again.
        auto &state = m_context.state;
        if (state.connectionState.value() != HostConnectionState::connected()) return;
        state.connectionState.set(HostConnectionState::reconnecting(1));
        state.statusMessage.set(kDirectInterrupted);
        return;
    }
    // Looked at again when the silence would reach the limit, not up to a pass later.
    m_directScreenWatch = clock.startTimer(kDirectInterruptionLimit - silence, [this] {
        m_directScreenWatch.reset();
        watchDirectScreen();
    });
}

void ConnectionLoop::endDirectScreenWatch() {
    if (const auto timer = std::exchange(m_directScreenWatch, std::nullopt))
        m_context.platform.clock.cancelTimer(*timer);
}

QCoro::Task<bool> ConnectionLoop::backOff(std::stop_token stop, std::int64_t shownAttempt) {
    const auto alive = m_context.lifetime.watch();
    co_await m_teardown.tearDownSession();
    try {
        co_await m_context.platform.clock.sleepFor(stop, protocol::RecoveryPolicy::delay(shownAttempt));
    } catch (const async::Cancelled &) {
        alive.check();
        co_return false;
    }
    alive.check();
    co_return true;
}

QCoro::Task<> ConnectionLoop::endAfterTeardown(Uuid attemptID) {
    co_await m_teardown.tearDownSession();
    finish(attemptID);
}

void ConnectionLoop::finish(Uuid attemptID) {
    auto &state = m_context.state;
    if (state.connectionAttemptID != attemptID) return;  // a newer loop, or a new sign-in, owns these fields
    state.connectionAttemptID.reset();
    state.connectTask.reset();  // this loop's own handle: nothing of the loop runs after this
    state.attemptTask.reset();
    state.connectionState.set(HostConnectionState::disconnected(protocol::SessionError::transportFailed));
    state.statusMessage.set(state.connectionError.value().value_or(QStringLiteral("Disconnected.")));
}

void ConnectionLoop::cancelAttemptTimer() {
    if (const auto timer = std::exchange(m_context.state.connectionTimeoutTask, nullptr)) timer->cancel();
}

}  // namespace tolvan::controller

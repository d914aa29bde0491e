/*
 * Polls the control plane and turns a pending session into a connected one. Each pass goes from
 * pollSessions through applyStatus, which applies the heartbeat first, to connectSession, which
 * chooses the room or the tunnel. Both routes call becomeActive to fill the shared SessionState,
 * and their failures return to connectSession, which takes the session down before rethrowing.
 * Other main-thread work can change that state during a co_await, so stop tokens, the generation
 * and session ids are checked again after waits.
 */
#include "hostsession/SessionPolling.h"

#include "async/Clock.h"
#include "host/ControllerFamily.h"
#include "host/ErrorText.h"
#include "hostsession/ScreenReceipts.h"
#include "log/Log.h"
#include "room/Room.h"

#include <algorithm>

namespace tolvan::hostsession {

using protocol::HostConnectionState;

namespace {

constexpr const char *kSessionConnectCode = "TR-SESSION-001";

// The controller of a session as the dashboard lists it.
host::ConnectedHostDevice deviceOf(const protocol::SessionConnection &session) {
    std::optional<QString> name;
    if (session.clientDisplayName) name = QString::fromStdString(*session.clientDisplayName).trimmed();
    // A missing name and a blank one both get the fallback: " iPad " becomes "iPad", while two
    // spaces become "Tolvan Remote". controllerFamily is given the trimmed name itself, not the
    // fallback.
    return {session.sessionId, session.clientDeviceId,
            name && !name->isEmpty() ? *name : QStringLiteral("Tolvan Remote"), host::controllerFamily(name)};
}

// The description must bring its own full stop: "Timed out." gives "[TR-SESSION-001] Timed out.
// The Mac remains online."
QString failedSessionText(const QString &description) {
    return QStringLiteral("[") + QLatin1String(kSessionConnectCode) + QStringLiteral("] ") + description +
           QStringLiteral(" The Mac remains online.");
}

}  // namespace

void SessionPolling::start(host::HostSession::PollRun run) {
    auto &state = m_state;
    // While a task is held the new run is dropped, so polling for another user or host needs
    // stop() first.
    if (state.sessionPollTask) return;
    // Begun before the task starts, so that the loop finds its own generation current at its first
    // test.
    const auto generation = state.sessionPollGenerations.begin().id;
    state.sessionPollTask = async::TaskHandle::make(m_host.lifetime());
    state.sessionPollTask->start([this, run = std::move(run), generation](std::stop_token stop) {
        return pollSessions(std::move(stop), run, generation);
    });
}

std::shared_ptr<async::TaskHandle> SessionPolling::stop() {
    // Retired before the cancel, so that the old loop, whenever it gets to its exit, leaves
    // sessionPollTask alone; start() may have filled it again by then.
    m_state.sessionPollGenerations.retire();
    const auto task = std::exchange(m_state.sessionPollTask, nullptr);
    if (task) task->cancel();
    return task;
}

QCoro::Task<> SessionPolling::pollSessions(std::stop_token stop, host::HostSession::PollRun run,
                                           std::uint64_t generation) {
    auto &state = m_state;
    // A copy of the token, so that it can still be asked after a wait during which the model went
    // away.
    const auto lifetime = m_host.lifetime();
    const auto &installation = run.installation;
    const auto &controlPlane = run.controlPlane;
    try {
        while (!stop.stop_requested() && m_host.isHostingFor(run.userID, installation.hostDeviceId) &&
               state.sessionPollGenerations.isCurrent(generation)) {
            // Noted before the request, because the active session may change while the answer is
            // on its way. applyHeartbeat gets this id along with the answer.
            const auto sessionAtRequest = state.activeSessionId;
            std::optional<protocol::HostStatusResponse> status;
            try {
                status = co_await controlPlane.hostStatus(stop, installation.hostDeviceId, installation.credential,
                                                          true);
            } catch (const async::Cancelled &) {
                throw;
            } catch (const std::exception &e) {
                // A failed request leaves the status empty; the pass then does nothing more and
                // the next one asks again after the usual pause.
                qCDebug(log::hostConnection, "Local session poll failed: %s", qUtf8Printable(host::describeError(e)));
            }
            host::throwIfStopped(stop);
            if (status) co_await applyStatus(stop, std::move(*status), sessionAtRequest, controlPlane);
            // The pause comes on top of the pass's own work: a request of 80 ms gives a period of
            // about 330 ms. Connecting a session is part of the pass too, so no status is asked
            // for meanwhile.
            co_await m_platform.clock.sleepFor(stop, kPollInterval);
        }
    } catch (const async::Cancelled &) {
        // A stop of the loop alone is swallowed here and goes on to the clean-up below.
        if (lifetime.stop_requested()) throw;  // the model is gone: nothing of it may be touched
    }
    // A loop retired by a newer one leaves the newer one's task alone.
    if (state.sessionPollGenerations.isCurrent(generation)) {
        state.sessionPollTask.reset();
        state.sessionPollGenerations.retire();
    }
}

QCoro::Task<> SessionPolling::applyStatus(std::stop_token stop, protocol::HostStatusResponse status,
                                          std::optional<protocol::Uuid> sessionAtRequest,
                                          protocol::ControlPlaneClient controlPlane) {
    auto &state = m_state;
    if (co_await m_host.applyHeartbeat(stop, status, sessionAtRequest)) host::throwIfStopped(stop);
    const auto &pending = status.pendingSession;
    // Read after the heartbeat, which may have ended the active session. With A active, a pending
    // A is skipped, while a pending B goes on and replaces A. The locally ended id is skipped
    // because the control plane may still list that session.
    if (!pending || pending->sessionId == state.activeSessionId || pending->sessionId == state.locallyEndedSessionId) {
        co_return;
    }
    qCInfo(log::hostConnection, "Claimed remote session %s", pending->sessionId.toString().c_str());
    std::optional<QString> failure;
    try {
        co_await connectSession(stop, *pending, std::move(controlPlane));
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        failure = host::describeError(e);
    }
    if (failure) {
        qCCritical(log::hostConnection, "[%s] Session failed without taking the Host offline: %s",
                   kSessionConnectCode, qUtf8Printable(*failure));
        // connectSession has already shown this text for a failed route; an error thrown before
        // its try block reaches the status only here.
        m_host.showStatus(failedSessionText(*failure));
    }
}

QCoro::Task<> SessionPolling::connectSession(std::stop_token stop, protocol::SessionConnection session,
                                             protocol::ControlPlaneClient controlPlane) {
    auto &state = m_state;
    const auto lifetime = m_host.lifetime();
    if (state.activeSessionId) {
        co_await m_end.endActiveSession(stop, false);
        host::throwIfStopped(stop);
    }
    // This must follow the teardown, which disconnects whatever room is current: replaced earlier,
    // the new room would be closed and the old one left running.
    m_host.mediaRoom().replace();
    // Reads the permissions again, so that the check below does not rest on an outdated grant.
    co_await m_host.refreshLocalState(stop);
    host::throwIfStopped(stop);

    // May be empty; the control plane is then not told of the session's end, here or in the
    // failure path.
    const auto installation = m_host.installation();
    if (m_host.screenCapturePermission() != protocol::PermissionState::granted) {
        m_host.showConnection(HostConnectionState::permissionRequired());
        m_host.showStatus(QStringLiteral("Screen Recording permission is required."));
        // Ended once and remembered, so that the next pass does not claim it again.
        state.locallyEndedSessionId = session.sessionId;
        if (installation) {
            try {
                co_await controlPlane.endSession(stop, session.sessionId, installation->credential);
            } catch (const async::Cancelled &) {
                throw;
            } catch (const std::exception &) {
                // The control plane lets the session lapse on its own.
            }
        }
        co_return;
    }

    m_host.showConnection(HostConnectionState::connecting());
    m_host.showStatus(QStringLiteral("Connecting to Tolvan Remote…"));
    // Stored before connecting, because endActiveSession reaches the control plane through this
    // field.
    state.sessionControlPlane = controlPlane;
    // C++ allows no co_await inside a catch handler, so the exception is kept here and the
    // teardown runs after the try block.
    std::exception_ptr failure;
    bool cancelled = false;
    try {
        // Only a session asked for over the tunnel has its controller there; any other one's
        // controller waits in the room, open tunnel or not.
        const auto tunnel = m_host.directPeerTunnel();
        if (session.cameDirect() && tunnel && tunnel->isOpen()) {
            co_await connectOnTunnel(stop, session, tunnel);
        } else {
            co_await connectInRoom(stop, session);
        }
        co_return;
    } catch (const async::Cancelled &) {
        cancelled = true;
        failure = std::current_exception();
    } catch (const std::exception &) {
        failure = std::current_exception();
    }
    // With the model gone, its members may not be touched, so the teardown is skipped.
    if (lifetime.stop_requested()) std::rethrow_exception(failure);

    // Taken down on the model's lifetime, so that a stopped loop leaves no half-connected session.
    state.locallyEndedSessionId = session.sessionId;
    // Told directly, because endActiveSession contacts the control plane only for a session that
    // became active, and a failed room connect never gets that far.
    if (installation) {
        try {
            co_await controlPlane.endSession(lifetime, session.sessionId, installation->credential);
        } catch (const async::Cancelled &) {
            throw;
        } catch (const std::exception &) {
            // Ignored: the control plane's end of the session is best effort.
        }
    }
    co_await m_end.endActiveSession(lifetime, false);
    host::throwIfStopped(lifetime);
    if (!cancelled) {
        QString description;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception &e) {
            description = host::describeError(e);
        }
        // Shown after the teardown, which sets offline and its waiting text and would otherwise
        // hide the error.
        m_host.showConnection(HostConnectionState::disconnected(protocol::SessionError::transportFailed));
        m_host.showStatus(failedSessionText(description));
    }
    // A cancellation travels on to the poll loop and ends it; applyStatus catches any other error
    // and the loop continues.
    std::rethrow_exception(failure);
}

// Nothing here suspends, so no other coroutine resumes between these steps. The device list is set
// last because its assignment is announced: an observer then finds the id and route in place, and
// controllerIdentity() needs the id.
void SessionPolling::becomeActive(const protocol::SessionConnection &session, SessionRoute route) {
    auto &state = m_state;
    state.activeSessionId = session.sessionId;
    state.activeSessionRoute = route;
    if (const auto tunnel = m_host.directPeerTunnel()) tunnel->setHostSessionBusy(true);
    state.locallyEndedSessionId.reset();
    state.connectedDevices.set({deviceOf(session)});
}

QCoro::Task<> SessionPolling::connectInRoom(std::stop_token stop, protocol::SessionConnection session) {
    auto &state = m_state;
    // The host's own media server; the session's URL is the controller's way there.
    const auto room = m_host.mediaRoom().current();
    co_await room->connect(stop, m_platform.hostMediaURL, QString::fromStdString(session.accessToken));
    host::throwIfStopped(stop);
    // Only after the room is joined, so that a failed connect never lists the controller as
    // connected.
    becomeActive(session, SessionRoute::room);
    const auto display = co_await m_screen.refreshDisplayInventory(stop);
    host::throwIfStopped(stop);
    co_await m_screen.publishScreen(stop, display);
    host::throwIfStopped(stop);
    m_host.clearServiceError();
    // A receipt may have arrived while the screen was being published. roomReceipt has then
    // already shown the confirmed state, which must not fall back to connecting.
    if (!state.screenReceiptGate || !state.screenReceiptGate->receivedAt()) {
        m_host.showConnection(HostConnectionState::connecting());
        m_host.showStatus(QStringLiteral("Waiting for the controller to receive the screen…"));
    }
    co_await m_host.refreshLocalState(stop);
}

QCoro::Task<> SessionPolling::connectOnTunnel(std::stop_token stop, protocol::SessionConnection session,
                                              std::shared_ptr<host::HostTunnel> tunnel) {
    auto &state = m_state;
    // The tunnel is already open, so the session becomes active before the first wait and the
    // tunnel is marked busy at once. A later failure leaves it to endActiveSession to undo both.
    becomeActive(session, SessionRoute::direct);
    const auto display = co_await m_screen.refreshDisplayInventory(stop);
    host::throwIfStopped(stop);
    state.activeDisplayID.set(display);
    co_await tunnel->startDirectScreenShare(stop, display);
    host::throwIfStopped(stop);
    // Tunnel receipts are dropped until this gate exists. The identity must be the one
    // tunnelReceipt passes to it.
    state.screenReceiptGate.emplace(session.sessionId, ScreenReceipts::kDirectIdentity, ScreenReceipts::kDirectTrack);
    // Started once the share runs, so the time spent starting it does not count towards the
    // first-receipt window.
    m_receipts.startScreenReceiptWatchdog(session.sessionId);
    co_await m_devices.publishDisplayState(stop);
    host::throwIfStopped(stop);
    m_host.showConnection(HostConnectionState::connecting());
    m_host.showStatus(QStringLiteral("Waiting for the controller to receive the screen…"));
    m_host.clearServiceError();
}

}  // namespace tolvan::hostsession

#pragma once
#include "controller/ConnectionAttempt.h"
#include "controller/SessionContext.h"
#include "controller/SessionMedia.h"
#include "controller/SessionTeardown.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>

namespace tolvan::controller {

// Keeps one session to the chosen host alive until the user disconnects or signs out, the host
// ends the session or refuses for good: it runs connection attempts, each bounded by 40 s,
// supervises an established session once a second (lost after 12 s without a decoded frame, in
// the background only over the direct tunnel, whose frames are counted there too; over the
// direct tunnel also when the tunnel closes, and shown as reconnecting from 2.5 s without a
// picture on, until the next one), and retries without limit after 1, 2, 4, then 8 s (1 s after
// a lost session). One loop runs at a time, in connectTask;
// connectionAttemptID keeps a late-ending loop from resetting the fields of a newer one. Main
// thread only.
class ConnectionLoop {
public:
    static constexpr std::chrono::seconds kAttemptTimeLimit{40};
    static constexpr std::chrono::seconds kSupervisionInterval{1};
    static constexpr std::chrono::seconds kFrameLossLimit{12};
    // The direct tunnel reports nothing of a peer that vanished for tens of seconds, but its
    // host sends a picture at least every 1.25 s, a still screen's too: twice that silence
    // shows as an interruption, which the next picture ends; the session is kept until the
    // frame loss limit, as the host keeps it until its receipts are 12 s old.
    static constexpr std::chrono::milliseconds kDirectInterruptionLimit{2500};

    ConnectionLoop(SessionContext &context, ConnectionAttempt &attempt, SessionMedia &media, SessionTeardown &teardown)
        : m_context(context), m_attempt(attempt), m_media(media), m_teardown(teardown) {}
    ~ConnectionLoop() { endDirectScreenWatch(); }
    ConnectionLoop(const ConnectionLoop &) = delete;
    ConnectionLoop &operator=(const ConnectionLoop &) = delete;

    // Starts a loop for the selected host unless one runs or the host is known to be busy.
    void connect();
    // Starts a loop under `attemptID`, which the caller has made the model's connectionAttemptID.
    void startLoop(protocol::Uuid attemptID);

private:
    struct AttemptOutcome {
        std::exception_ptr error;  // none: the attempt saw the screen
        bool timedOut = false;
    };

    QCoro::Task<> run(std::stop_token stop, protocol::Uuid attemptID);
    QCoro::Task<AttemptOutcome> runAttempt(std::stop_token stop, protocol::OnlineHost host,
                                           std::shared_ptr<room::Room> room);
    // Returns at the loss of the session; never throws but async::Cancelled once the model is gone.
    QCoro::Task<> supervise(std::stop_token stop);
    // Tears down and waits the back-off for the attempt number shown; false when the loop was
    // cancelled while it waited.
    QCoro::Task<bool> backOff(std::stop_token stop, std::int64_t shownAttempt);
    QCoro::Task<> endAfterTeardown(protocol::Uuid attemptID);
    // When the direct screen last gave a sign: a decoded frame or a picture its frame observer
    // counted, else when the session began to wait for its track.
    Uptime lastDirectScreenSign() const;
    // Shows a connected session whose direct screen has been silent for the interruption limit
    // as reconnecting; until then, watches for that moment with a timer of its own.
    void watchDirectScreen();
    void endDirectScreenWatch();
    void finish(protocol::Uuid attemptID);
    void cancelAttemptTimer();

    SessionContext &m_context;
    ConnectionAttempt &m_attempt;
    SessionMedia &m_media;
    SessionTeardown &m_teardown;
    std::optional<async::Clock::TimerId> m_directScreenWatch;
};

}  // namespace tolvan::controller

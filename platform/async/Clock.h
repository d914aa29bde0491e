#pragma once
#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <stop_token>

namespace tolvan::async {

// The source of time and timers. Models receive it through their constructor; the Linux
// implementation is SystemClock, tests use ManualClock. Timers are main-thread only.
class Clock {
public:
    using TimerId = std::uint64_t;

    virtual ~Clock() = default;

    virtual std::chrono::system_clock::time_point wallTime() const = 0;       // calendar time
    virtual std::chrono::steady_clock::time_point monotonicTime() const = 0;  // never goes back
    virtual std::chrono::nanoseconds uptime() const = 0;                      // since the system started

    // Calls `fire` once on the main loop when `delay` has passed, unless cancelled before.
    virtual TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) = 0;
    // Cancelling a timer that fired or was cancelled already does nothing.
    virtual void cancelTimer(TimerId id) = 0;

    // Waits `duration` (at least one turn of the main loop); throws Cancelled when `stop` stops.
    QCoro::Task<> sleepFor(std::stop_token stop, std::chrono::nanoseconds duration);
};

}  // namespace tolvan::async

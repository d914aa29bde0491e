#pragma once
#include "async/Clock.h"

#include <map>
#include <memory>

class QTimer;

namespace tolvan::async {

// The real clock: system_clock, CLOCK_MONOTONIC and CLOCK_BOOTTIME; timers are precise QTimers
// on the main loop. Main thread only for timers.
class SystemClock final : public Clock {
public:
    SystemClock();
    ~SystemClock() override;

    std::chrono::system_clock::time_point wallTime() const override;
    std::chrono::steady_clock::time_point monotonicTime() const override;
    std::chrono::nanoseconds uptime() const override;
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override;
    void cancelTimer(TimerId id) override;

private:
    struct Timer;
    static void arm(Timer &t);
    std::map<TimerId, std::unique_ptr<Timer>> m_timers;
    TimerId m_nextId = 1;
};

}  // namespace tolvan::async

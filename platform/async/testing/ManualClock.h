#pragma once
#include "async/Clock.h"

#include <map>
#include <utility>

namespace tolvan::async {

// Virtual time for tests. Time stands still until advance(), which moves it forward timer by
// timer: each due timer fires at its own deadline, in deadline order (ties in the order they
// were started), and the main loop is drained after each, so that woken tasks run and may
// start new timers before time moves on. An hour-long sleep runs in no real time.
class ManualClock final : public Clock {
public:
    // Wall time starts at 2026-01-01T00:00:00Z, monotonic time and uptime at one hour.
    ManualClock();

    std::chrono::system_clock::time_point wallTime() const override;
    std::chrono::steady_clock::time_point monotonicTime() const override;
    std::chrono::nanoseconds uptime() const override;
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override;
    void cancelTimer(TimerId id) override;

    void advance(std::chrono::nanoseconds by);
    // Runs everything the main loop has queued (resumed tasks included) without moving time.
    void drain();
    std::size_t pendingTimers() const { return m_timers.size(); }
    std::chrono::nanoseconds elapsed() const { return m_elapsed; }

private:
    using Key = std::pair<std::chrono::nanoseconds, TimerId>;  // deadline, then start order
    std::map<Key, std::function<void()>> m_timers;
    std::map<TimerId, Key> m_keys;
    std::chrono::nanoseconds m_elapsed{0};
    TimerId m_nextId = 1;
};

}  // namespace tolvan::async

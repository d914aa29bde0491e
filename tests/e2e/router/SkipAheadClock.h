#pragma once
#include "async/SystemClock.h"

#include <chrono>

namespace tolvan::e2e::router {

// The real clock, which a test can move ahead: waits and timers run in real time, so a real
// router answers within them, while skip() lets the host's renewal times (20 or 30 minutes)
// pass at once. The router's own leases keep running in real time, as they would.
class SkipAheadClock final : public async::Clock {
public:
    std::chrono::system_clock::time_point wallTime() const override { return m_real.wallTime() + m_skipped; }
    std::chrono::steady_clock::time_point monotonicTime() const override { return m_real.monotonicTime() + m_skipped; }
    std::chrono::nanoseconds uptime() const override { return m_real.uptime() + m_skipped; }
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override {
        return m_real.startTimer(delay, std::move(fire));
    }
    void cancelTimer(TimerId id) override { m_real.cancelTimer(id); }

    void skip(std::chrono::seconds by) { m_skipped += by; }

private:
    async::SystemClock m_real;
    std::chrono::steady_clock::duration m_skipped{};
};

}  // namespace tolvan::e2e::router

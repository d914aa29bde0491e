#pragma once
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include <vector>

namespace tolvan::account {

// A manual clock that notes the delay of every timer started on it, so that a test can wait
// until a retry pause has begun before it moves time on.
class RecordingClock final : public async::Clock {
public:
    async::ManualClock manual;
    std::vector<std::chrono::nanoseconds> delays;

    std::chrono::system_clock::time_point wallTime() const override { return manual.wallTime(); }
    std::chrono::steady_clock::time_point monotonicTime() const override { return manual.monotonicTime(); }
    std::chrono::nanoseconds uptime() const override { return manual.uptime(); }
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override {
        delays.push_back(delay);
        return manual.startTimer(delay, std::move(fire));
    }
    void cancelTimer(TimerId id) override { manual.cancelTimer(id); }

    std::size_t timersOf(std::chrono::nanoseconds delay) const {
        return static_cast<std::size_t>(std::count(delays.begin(), delays.end(), delay));
    }

    // Waits until the next pause of `pause` has begun, then moves time through it, checking that
    // the retry, which starts a new `attemptTimeout` timer, comes exactly when it ends.
    void passPause(std::chrono::nanoseconds pause, std::chrono::nanoseconds attemptTimeout) {
        using namespace std::chrono_literals;
        async::runUntil([&] { return timersOf(pause) > m_pausesSeen[pause]; });
        m_pausesSeen[pause] = timersOf(pause);
        const auto attempts = timersOf(attemptTimeout);
        manual.advance(pause - 1ms);
        EXPECT_EQ(timersOf(attemptTimeout), attempts) << "retried before the pause was over";
        manual.advance(1ms);
        EXPECT_EQ(timersOf(attemptTimeout), attempts + 1) << "no retry after the pause";
    }

private:
    std::map<std::chrono::nanoseconds, std::size_t> m_pausesSeen;
};

}  // namespace tolvan::account

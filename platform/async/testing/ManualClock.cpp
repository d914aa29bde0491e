#include "async/testing/ManualClock.h"

#include "async/Wait.h"

#include <QCoreApplication>

namespace tolvan::async {

namespace {
using namespace std::chrono;
constexpr sys_days kWallStart = year{2026} / January / 1;
constexpr nanoseconds kUptimeStart = hours(1);
}  // namespace

ManualClock::ManualClock() = default;

system_clock::time_point ManualClock::wallTime() const {
    return system_clock::time_point(duration_cast<system_clock::duration>(kWallStart.time_since_epoch() + m_elapsed));
}

steady_clock::time_point ManualClock::monotonicTime() const {
    return steady_clock::time_point(duration_cast<steady_clock::duration>(kUptimeStart + m_elapsed));
}

nanoseconds ManualClock::uptime() const {
    return kUptimeStart + m_elapsed;
}

Clock::TimerId ManualClock::startTimer(nanoseconds delay, std::function<void()> fire) {
    const TimerId id = m_nextId++;
    const Key key{m_elapsed + std::max(delay, nanoseconds::zero()), id};
    m_timers.emplace(key, std::move(fire));
    m_keys.emplace(id, key);
    return id;
}

void ManualClock::cancelTimer(TimerId id) {
    const auto it = m_keys.find(id);
    if (it == m_keys.end()) return;
    m_timers.erase(it->second);
    m_keys.erase(it);
}

void ManualClock::advance(nanoseconds by) {
    drain();
    const nanoseconds target = m_elapsed + by;
    while (!m_timers.empty() && m_timers.begin()->first.first <= target) {
        auto node = m_timers.extract(m_timers.begin());
        m_keys.erase(node.key().second);
        m_elapsed = node.key().first;
        node.mapped()();
        drain();
    }
    m_elapsed = target;
    drain();
}

void ManualClock::drain() {
    // A resumed task may post further work; keep going until nothing of ours is queued.
    do {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    } while (detail::pendingResumes() > 0);
}

}  // namespace tolvan::async

#include "async/SystemClock.h"

#include <QTimer>

#include <algorithm>
#include <climits>
#include <ctime>

namespace tolvan::async {

struct SystemClock::Timer {
    std::chrono::steady_clock::time_point deadline;
    std::function<void()> fire;
    QTimer *timer = new QTimer;
    ~Timer() { timer->deleteLater(); }  // may be inside its own timeout signal
};

SystemClock::SystemClock() = default;
SystemClock::~SystemClock() = default;

std::chrono::system_clock::time_point SystemClock::wallTime() const {
    return std::chrono::system_clock::now();
}

std::chrono::steady_clock::time_point SystemClock::monotonicTime() const {
    return std::chrono::steady_clock::now();
}

std::chrono::nanoseconds SystemClock::uptime() const {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

Clock::TimerId SystemClock::startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) {
    const TimerId id = m_nextId++;
    auto timer = std::make_unique<Timer>();
    timer->deadline = monotonicTime() + std::max(delay, std::chrono::nanoseconds::zero());
    timer->fire = std::move(fire);
    timer->timer->setSingleShot(true);
    timer->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(timer->timer, &QTimer::timeout, [this, id] {
        const auto it = m_timers.find(id);
        if (it == m_timers.end()) return;
        if (it->second->deadline > monotonicTime()) {
            arm(*it->second);  // a delay longer than one QTimer interval
            return;
        }
        const std::unique_ptr<Timer> done = std::move(it->second);
        m_timers.erase(it);
        done->fire();
    });
    arm(*timer);
    m_timers.emplace(id, std::move(timer));
    return id;
}

// QTimer takes at most INT_MAX milliseconds at once; longer delays re-arm on expiry.
void SystemClock::arm(Timer &t) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
    t.timer->start(std::chrono::milliseconds(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
}

void SystemClock::cancelTimer(TimerId id) {
    m_timers.erase(id);
}

}  // namespace tolvan::async

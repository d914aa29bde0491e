#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <stop_token>

namespace tolvan::host {

// A cancellable task of the host model that a field holds (the service task, the session poll,
// the history import, ...). Made first and started after it was stored, so that the body may
// look at the field that holds it. Its token stops on cancel() and with the model's lifetime
// token; a stopped body ends at its next wait. The body produces nothing and cannot fail: an
// error that escapes it all the same is logged. Main thread only.
class HostTask {
public:
    using Body = std::function<QCoro::Task<>(std::stop_token)>;

    // `lifetime` stops when the model goes.
    static std::shared_ptr<HostTask> make(std::stop_token lifetime);
    HostTask(const HostTask &) = delete;
    HostTask &operator=(const HostTask &) = delete;

    // Runs `body` at once up to its first wait; a task is started once.
    void start(Body body);
    // Asks the body to stop.
    void cancel() {
        m_cancelled = true;
        m_scope.cancel();
    }
    bool isCancelled() const { return m_cancelled; }
    bool hasEnded() const { return m_ended.isDone(); }
    // Waits until the body has ended (at once when it never started). Throws async::Cancelled
    // when `stop` stops first.
    QCoro::Task<> finished(std::stop_token stop) const;

private:
    explicit HostTask(std::stop_token lifetime) : m_scope(std::move(lifetime)) {}

    async::OneShot<bool> m_ended;
    bool m_started = false;
    bool m_cancelled = false;
    async::TaskScope m_scope;  // last: destroyed first, stops the body
};

}  // namespace tolvan::host

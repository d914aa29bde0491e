#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"
#include "controller/ModelLifetime.h"

#include <QCoro/QCoroTask>

#include <exception>
#include <functional>
#include <memory>
#include <stop_token>

namespace tolvan::controller {

// A task of the session's connection work, kept in a model field as its handle. It starts on
// a later turn of the main loop (so the handle is stored before the body runs), and not at all
// once the model is gone; it can be cancelled and waited for, with its outcome. The task stops
// when its last handle goes. Main thread only.
class SessionTask {
public:
    using Body = std::function<QCoro::Task<>(std::stop_token)>;
    // How the body ended: `error` is none after a normal end, otherwise its exception
    // (async::Cancelled included).
    struct Outcome {
        std::exception_ptr error;
    };

    static std::shared_ptr<SessionTask> start(const ModelLifetime &lifetime, Body body);

    SessionTask(const SessionTask &) = delete;
    SessionTask &operator=(const SessionTask &) = delete;

    // Asks the body to stop: its token stops, so its waits throw async::Cancelled.
    void cancel() { m_scope.cancel(); }
    // Waits until the body has ended and tells how. Throws async::Cancelled when `stop` stops first.
    QCoro::Task<Outcome> outcome(std::stop_token stop) const;

private:
    SessionTask() = default;
    static QCoro::Task<> run(async::OneShot<Outcome> outcome, ModelLifetime::Watch alive, Body body,
                             std::stop_token stop);

    async::OneShot<Outcome> m_outcome;
    async::TaskScope m_scope;  // last: destroyed first, stops the body
};

}  // namespace tolvan::controller

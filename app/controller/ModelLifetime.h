#pragma once
#include "async/Cancelled.h"
#include "async/TaskHandle.h"

#include <memory>
#include <stop_token>

namespace tolvan::controller {

// Tells the tasks of a model whether the model still exists. A task that outlives its model
// (it wakes from a wait after the model was destroyed) checks its Watch before it touches the
// model again. The stop token stops when the model ends; waits that must not end with a
// cancelled connection loop (the DELETE of a session, a tunnel's stop) run on it.
class ModelLifetime {
public:
    class Watch {
    public:
        bool alive() const { return !m_token.expired(); }
        // Throws async::Cancelled once the model is gone.
        void check() const {
            if (!alive()) throw async::Cancelled();
        }

    private:
        friend class ModelLifetime;
        explicit Watch(std::weak_ptr<const int> token) : m_token(std::move(token)) {}
        std::weak_ptr<const int> m_token;
    };

    ModelLifetime() = default;
    ~ModelLifetime() { end(); }
    ModelLifetime(const ModelLifetime &) = delete;
    ModelLifetime &operator=(const ModelLifetime &) = delete;

    Watch watch() const { return Watch(m_token); }
    // Starts `body` as a task of the model on a later turn of the main loop (so that its handle
    // is stored before it runs), and not at all once the model is gone by then. The task stops
    // when its last handle goes, not with the model.
    std::shared_ptr<async::TaskHandle> startTask(async::TaskHandle::Body body) const {
        auto task = async::TaskHandle::make();
        task->start(
            [alive = watch(), body = std::move(body)](std::stop_token stop) -> QCoro::Task<> {
                alive.check();
                co_await body(std::move(stop));
            },
            async::TaskHandle::Start::nextTurn);
        return task;
    }
    std::stop_token stop() const { return m_stop.get_token(); }
    // The model is going: every Watch reads gone and the stop token stops.
    void end() {
        m_token.reset();
        m_stop.request_stop();
    }

private:
    std::shared_ptr<const int> m_token = std::make_shared<const int>(0);
    std::stop_source m_stop;
};

}  // namespace tolvan::controller

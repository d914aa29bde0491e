#pragma once
#include "async/Cancelled.h"

#include <QCoro/QCoroTask>

#include <concepts>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <type_traits>

namespace tolvan::async {

namespace detail {
struct ScopeState;
std::stop_token scopeToken(const std::shared_ptr<ScopeState> &state);
void childStarted(const std::shared_ptr<ScopeState> &state);
void childFinished(const std::shared_ptr<ScopeState> &state, std::exception_ptr error);
}  // namespace detail

// Owns child tasks. spawn() starts a child at once with a stop token of the scope; cancel()
// stops every running child (and, through their tokens, their own children) and leaves the
// scope ready for new children; the destructor stops them all for good. A stopped child is not
// destroyed: it wakes, throws Cancelled from its wait and unwinds on its own, so children must
// not use their owner after its destruction on their way out. join() waits until no child runs
// and rethrows the first error a child ended with other than Cancelled. Main thread only.
class TaskScope {
public:
    TaskScope();
    // A scope that also stops, for good, when `parent` stops (from any thread).
    explicit TaskScope(std::stop_token parent);
    ~TaskScope();
    TaskScope(const TaskScope &) = delete;
    TaskScope &operator=(const TaskScope &) = delete;

    // `start` is called with the child's stop token and returns a QCoro::Task; the scope keeps
    // `start` (and so its captures) alive until that task has finished.
    template <class F>
    requires std::invocable<F &, std::stop_token>
    void spawn(F &&start) {
        detail::childStarted(m_state);
        runChild(m_state, std::make_shared<std::decay_t<F>>(std::forward<F>(start)), detail::scopeToken(m_state));
    }

    void cancel();
    QCoro::Task<> join(std::stop_token stop = {});
    std::size_t running() const;
    std::stop_token token() const { return detail::scopeToken(m_state); }

private:
    template <class F>
    static QCoro::Task<> runChild(std::shared_ptr<detail::ScopeState> state, std::shared_ptr<F> start,
                                  std::stop_token stop) {
        std::exception_ptr error;
        try {
            co_await std::invoke(*start, stop);
        } catch (const Cancelled &) {
        } catch (...) {
            error = std::current_exception();
        }
        detail::childFinished(state, error);
    }

    struct StopForGood {
        std::shared_ptr<detail::ScopeState> state;
        void operator()() const;
    };
    std::shared_ptr<detail::ScopeState> m_state;
    std::optional<std::stop_callback<StopForGood>> m_onParentStop;
};

}  // namespace tolvan::async

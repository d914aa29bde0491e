#pragma once
#include "async/Cancelled.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <exception>
#include <optional>

namespace tolvan::http {

// The text a user is shown for a failure: a transport failure in the words of its class, any
// other error in its own words (each of ours carries its user-facing text).
QString describeError(const std::exception &failure);
// The same for a failure held as an exception_ptr; "Unknown error" for one that is no
// std::exception.
QString describeError(const std::exception_ptr &failure);

// Runs `work` (a callable that gives a task) and waits for it: none when it succeeds, else the
// text of its failure as describeError() gives it. async::Cancelled is no failure and passes
// through.
template <class Work>
QCoro::Task<std::optional<QString>> failureText(Work work) {
    std::optional<QString> failure;
    try {
        co_await work();
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    co_return failure;
}

}  // namespace tolvan::http

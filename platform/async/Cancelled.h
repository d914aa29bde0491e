#pragma once
#include <exception>
#include <stop_token>

namespace tolvan::async {

// The one cancellation exception: every wait throws it when its stop token is stopped.
// It is never wrapped into another error and never logged as a failure.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

// Whether `error` is the cancellation: a stopped task, not a failure.
inline bool isCancellation(const std::exception_ptr &error) {
    try {
        std::rethrow_exception(error);
    } catch (const Cancelled &) {
        return true;
    } catch (...) {
        return false;
    }
}

// After a wait: a stopped task goes no further, even when its wait had already been answered.
inline void throwIfStopped(const std::stop_token &stop) {
    if (stop.stop_requested()) throw Cancelled();
}

}  // namespace tolvan::async

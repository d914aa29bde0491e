#pragma once
#include <exception>

namespace tolvan::async {

// The one cancellation exception: every wait throws it when its stop token is stopped.
// It is never wrapped into another error and never logged as a failure.
class Cancelled : public std::exception {
public:
    const char *what() const noexcept override { return "cancelled"; }
};

}  // namespace tolvan::async

#pragma once
#include "async/Cancelled.h"

#include <QString>

#include <exception>
#include <stop_token>

namespace tolvan::host {

// The text a user is shown for a failure: a transport failure in the words of its class, any
// other error in its own words (each of ours carries its user-facing text).
QString describeError(const std::exception &failure);

// After a wait: a stopped task goes no further, even when its wait had already been answered.
inline void throwIfStopped(const std::stop_token &stop) {
    if (stop.stop_requested()) throw async::Cancelled();
}

}  // namespace tolvan::host

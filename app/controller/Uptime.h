#pragma once
#include <chrono>

namespace tolvan::controller {

// A reading of the system's uptime clock (async::Clock::uptime()): the session's liveness time
// stamps, immune to changes of the wall clock.
using Uptime = std::chrono::nanoseconds;

}  // namespace tolvan::controller

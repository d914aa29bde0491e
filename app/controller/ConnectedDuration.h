#pragma once
#include <QString>

#include <chrono>
#include <optional>

namespace tolvan::controller {

// The session clock: the whole seconds from `connectedAt` to `at` as "mm:ss", from one hour on
// as "h:mm:ss" (hours unbounded); "00:00" without a start and for a time before it.
QString connectedDurationText(std::optional<std::chrono::system_clock::time_point> connectedAt,
                              std::chrono::system_clock::time_point at);

}  // namespace tolvan::controller

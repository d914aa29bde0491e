#pragma once
#include <chrono>
#include <cstdint>

namespace tolvan::protocol {

// The wait before each reconnection attempt: 1, 2, 4, then 8 seconds.
namespace RecoveryPolicy {

// Attempts count from 1; anything below counts as the first.
constexpr std::chrono::seconds delay(std::int64_t attempt) {
    if (attempt <= 1) return std::chrono::seconds(1);
    if (attempt >= 4) return std::chrono::seconds(8);
    return std::chrono::seconds(std::int64_t{1} << (attempt - 1));
}

}  // namespace RecoveryPolicy
}  // namespace tolvan::protocol

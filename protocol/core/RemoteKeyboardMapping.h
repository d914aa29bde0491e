#pragma once
#include <cstdint>
#include <unordered_map>

namespace tolvan::protocol {

// The one fixed table between USB HID keyboard usages (usage page 7) and the virtual key codes
// of an ANSI-layout Mac keyboard, 109 pairs. Both name physical key positions, not characters.
// A lookup without an entry finds nothing; what to do with a miss is the caller's decision.
// Each table is built once, on first use from any thread, and never changes afterwards.
namespace RemoteKeyboardMapping {

using Table = std::unordered_map<std::uint16_t, std::uint16_t>;

const Table &hidUsageToKeyCode();
// The inverse of hidUsageToKeyCode().
const Table &keyCodeToHIDUsage();

}  // namespace RemoteKeyboardMapping
}  // namespace tolvan::protocol

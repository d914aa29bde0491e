#pragma once
#include <cstdint>

namespace tolvan::protocol::RemoteProtocolVersion {

// The data-channel protocol version that senders put into every envelope.
inline constexpr std::uint16_t current = 1;

}  // namespace tolvan::protocol::RemoteProtocolVersion

#pragma once
#include <string_view>

namespace tolvan::protocol {

// The loopback address from which the host's end of the direct tunnel connects to the host's own
// services. A tunnelled client cannot choose it, so the control plane takes a connection from it
// for one that came from beyond the Mac and refuses it what only the Mac itself may ask for.
inline constexpr std::string_view kDirectTunnelSourceAddress = "127.0.84.1";

}  // namespace tolvan::protocol

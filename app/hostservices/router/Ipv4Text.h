#pragma once
#include <QString>

#include <array>
#include <cstdint>
#include <optional>

namespace tolvan::hostservices::router {

// The four octets of a router-protocol address text: exactly four parts split at ".", each an
// 8-bit decimal number with an optional sign ("+7" is 7, "-0" is 0).
std::optional<std::array<std::uint8_t, 4>> ipv4Octets(const QString &text);

// Whether a text from a UPnP answer is a dotted-quad IPv4 address: four non-empty parts of
// digits, each 0 to 255 and written without leading zeros, so that no reader takes "010" for
// an octal 8.
bool isDottedQuadIPv4(const QString &text);

}  // namespace tolvan::hostservices::router

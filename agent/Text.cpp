#include "Text.h"

#include "core/JsonCodec.h"

namespace tolvan::agent {

std::string validUtf8(std::string_view bytes) {
    // The JSON writer already repairs strings while it escapes them; reading its output back
    // yields the repaired text.
    return protocol::parseJson(protocol::dumpJson(protocol::Json(std::string(bytes)))).get<std::string>();
}

std::optional<std::uint32_t> parseUnsignedDecimal(std::string_view text, std::uint32_t max) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        if (value > max) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

}  // namespace tolvan::agent

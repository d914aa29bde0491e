#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// Base64url without padding, as JSON web tokens use it.
std::string base64UrlEncode(std::string_view bytes);
// Strict: only the URL alphabet, no padding, no impossible length, unused bits zero. So each
// byte string has exactly one text form, and a changed character always changes the bytes.
std::optional<std::string> base64UrlDecode(std::string_view text);

}  // namespace tolvan::protocol

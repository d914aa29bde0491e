#include "core/Url.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace tolvan::protocol {
namespace {

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isAlnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }
bool isDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

bool isOneOf(char c, const char *set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// unreserved / sub-delims: the characters that stand for themselves in every component.
bool isPlain(char c) { return isAlnum(c) || isOneOf(c, "-._~!$&'()*+,;="); }

// What may follow the scheme outside an IP literal: the general delimiters but "[" and "]".
bool isAllowed(char c) { return isPlain(c) || isOneOf(c, ":/?#@%"); }

bool isScheme(std::string_view scheme) {
    if (scheme.empty() || !std::isalpha(static_cast<unsigned char>(scheme[0]))) return false;
    return std::all_of(scheme.begin(), scheme.end(), [](char c) { return isAlnum(c) || isOneOf(c, "+-."); });
}

// The inside of "[...]": an IPv6 address in its text form, or "v" HEXDIG "." and more.
bool isIpLiteral(std::string_view inside) {
    if (inside.empty()) return false;
    if (inside[0] == 'v' || inside[0] == 'V') {
        const auto dot = inside.find('.');
        if (dot == std::string_view::npos || dot < 2 || dot + 1 == inside.size()) return false;
        const auto version = inside.substr(1, dot - 1);
        const auto rest = inside.substr(dot + 1);
        return std::all_of(version.begin(), version.end(), isHex) &&
               std::all_of(rest.begin(), rest.end(), [](char c) { return isPlain(c) || c == ':'; });
    }
    return inside.find(':') != std::string_view::npos &&
           std::all_of(inside.begin(), inside.end(), [](char c) { return isHex(c) || c == ':' || c == '.'; });
}

// [userinfo "@"] host [":" port]; the characters themselves are checked by the caller.
bool isAuthority(std::string_view authority) {
    if (const auto at = authority.find('@'); at != std::string_view::npos) {
        if (authority.find('@', at + 1) != std::string_view::npos) return false;
        if (authority.substr(0, at).find_first_of("[]") != std::string_view::npos) return false;
        authority.remove_prefix(at + 1);
    }
    std::string_view port;
    if (!authority.empty() && authority[0] == '[') {
        const auto close = authority.find(']');
        if (close == std::string_view::npos || !isIpLiteral(authority.substr(1, close - 1))) return false;
        const auto after = authority.substr(close + 1);
        if (!after.empty() && after[0] != ':') return false;
        port = after.empty() ? after : after.substr(1);
    } else {
        const auto colon = authority.find(':');
        const auto host = authority.substr(0, colon);
        if (host.find_first_of("[]") != std::string_view::npos) return false;
        if (colon != std::string_view::npos) port = authority.substr(colon + 1);
    }
    return std::all_of(port.begin(), port.end(), isDigit);
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos || !isScheme(text.substr(0, colon))) return std::nullopt;
    const std::string_view rest = text.substr(colon + 1);
    // "[" and "]" may only enclose the host of an authority; isAuthority() checks where they stand.
    std::size_t authorityEnd = 0;
    if (rest.starts_with("//")) {
        authorityEnd = std::min(rest.find_first_of("/?#", 2), rest.size());
        if (!isAuthority(rest.substr(2, authorityEnd - 2))) return std::nullopt;
    }
    bool seenFragment = false;
    for (std::size_t i = 0; i < rest.size(); ++i) {
        const char c = rest[i];
        if (!isAllowed(c) && !(i < authorityEnd && (c == '[' || c == ']'))) return std::nullopt;
        if (c == '%' && (i + 2 >= rest.size() || !isHex(rest[i + 1]) || !isHex(rest[i + 2]))) return std::nullopt;
        if (c == '#') {
            if (seenFragment) return std::nullopt;
            seenFragment = true;
        }
    }
    return Url(std::string(text));
}

}  // namespace tolvan::protocol

/*
 * Splits URL text into components without rewriting their characters, and joins components into
 * text again. split() cuts off the fragment, then the query, then the scheme and the authority,
 * and what remains is the path. The order matters: a "?" after "#" belongs to the fragment, and a
 * ":" or "/" in the query must not be taken for a delimiter. An absent component stays distinct
 * from an empty one, which tells text() whether to write the delimiter.
 */
#include "http/UrlParts.h"

#include <algorithm>
#include <cctype>

namespace tolvan::http {

namespace {

bool isSchemeText(std::string_view s) {
    // The cast is needed because the cctype functions are undefined for negative char values.
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
}

bool isDigits(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

}  // namespace

// Follows the component split of RFC 3986, appendix B.
std::optional<UrlParts> UrlParts::split(std::string_view text) {
    UrlParts parts;
    std::string_view rest = text;
    if (const auto hash = rest.find('#'); hash != std::string_view::npos) {
        parts.fragment = std::string(rest.substr(hash + 1));
        rest = rest.substr(0, hash);
    }
    if (const auto question = rest.find('?'); question != std::string_view::npos) {
        parts.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }
    // A colon after the first slash belongs to the path, as in "a/b:c". Without a slash find()
    // gives npos, the largest value, so "localhost:80" reads as scheme "localhost" and path "80".
    if (const auto colon = rest.find(':'); colon != std::string_view::npos && colon < rest.find('/')) {
        if (!isSchemeText(rest.substr(0, colon))) return std::nullopt;
        parts.scheme = std::string(rest.substr(0, colon));
        rest = rest.substr(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        const auto end = std::min(rest.find('/'), rest.size());
        std::string_view authority = rest.substr(0, end);
        rest = rest.substr(end);
        // The last "@" ends the user info: "a@b@h" gives "a@b" and host "h".
        if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
            parts.userInfo = std::string(authority.substr(0, at));
            authority = authority.substr(at + 1);
        }
        std::string_view portText;
        bool hasPort = false;
        if (authority.starts_with('[')) {
            const auto close = authority.find(']');
            if (close == std::string_view::npos) return std::nullopt;
            parts.host = std::string(authority.substr(1, close - 1));
            const std::string_view after = authority.substr(close + 1);
            if (!after.empty()) {
                if (after[0] != ':') return std::nullopt;
                hasPort = true;
                portText = after.substr(1);
            }
        } else {
            // The first colon ends the host, so an IPv6 address without brackets such as "::1"
            // leaves ":1" as port text and is rejected below.
            const auto colon = authority.find(':');
            parts.host = std::string(authority.substr(0, colon));
            if (colon != std::string_view::npos) {
                hasPort = true;
                portText = authority.substr(colon + 1);
            }
        }
        if (hasPort) {
            if (!isDigits(portText)) return std::nullopt;
            parts.port = std::string(portText);
        }
    }
    parts.path = std::string(rest);
    return parts;
}

std::string UrlParts::text() const {
    std::string out;
    if (scheme) out += *scheme + ":";
    // User info and port are written only along with a host.
    if (host) {
        out += "//";
        if (userInfo) out += *userInfo + "@";
        out += host->find(':') != std::string::npos ? "[" + *host + "]" : *host;
        if (port) out += ":" + *port;
    }
    out += path;
    if (query) out += "?" + *query;
    if (fragment) out += "#" + *fragment;
    return out;
}

}  // namespace tolvan::http

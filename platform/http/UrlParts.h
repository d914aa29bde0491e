#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::http {

// A URL split into its components exactly as written: no case folding and no normalisation
// (QUrl would turn "HTTP" into "http" and "127.000.000.001" into "127.0.0.1"). Rules that look
// at the scheme or host of a URL take them from here.
struct UrlParts {
    std::optional<std::string> scheme;    // without ":"
    std::optional<std::string> userInfo;  // "user" or "user:password", without "@"
    std::optional<std::string> host;      // an IPv6 literal without its brackets; present with an authority
    std::optional<std::string> port;      // decimal digits as written, without ":"
    std::string path;
    std::optional<std::string> query;     // without "?"
    std::optional<std::string> fragment;  // without "#"

    // Fails on an authority that is not well formed: an unclosed "[", text after "]" other than
    // a port, or a port that is not decimal digits.
    static std::optional<UrlParts> split(std::string_view text);
    // The URL text again; a host with ":" is written in brackets.
    std::string text() const;
};

}  // namespace tolvan::http

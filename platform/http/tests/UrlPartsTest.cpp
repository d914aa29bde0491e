/*
 * Checks how UrlParts::split cuts a URL into its parts, and which inputs it refuses. One table
 * pairs each accepted text with the parts expected from it; a second list holds texts that must
 * yield no value.
 */
#include "http/UrlParts.h"

#include <gtest/gtest.h>

namespace tolvan::http {
namespace {

struct SplitCase {
    const char *text;
    std::optional<std::string> scheme, userInfo, host, port;
    std::string path;
    std::optional<std::string> query, fragment;
};

TEST(UrlParts, SplitsAsWrittenWithoutNormalising) {
    using std::nullopt;
    const SplitCase cases[] = {
        {"http://127.0.0.1:8080", "http", nullopt, "127.0.0.1", "8080", "", nullopt, nullopt},
        {"HTTP://127.000.000.001/a", "HTTP", nullopt, "127.000.000.001", nullopt, "/a", nullopt, nullopt},
        {"http://[::1]:8080/p?q=1#f", "http", nullopt, "::1", "8080", "/p", "q=1", "f"},
        {"https://u:pw@Host.Example:443/x/", "https", "u:pw", "Host.Example", "443", "/x/", nullopt, nullopt},
        {"http:///path", "http", nullopt, "", nullopt, "/path", nullopt, nullopt},
        {"http:relative", "http", nullopt, nullopt, nullopt, "relative", nullopt, nullopt},
        {"//host/p", nullopt, nullopt, "host", nullopt, "/p", nullopt, nullopt},
        {"ws://h:", "ws", nullopt, "h", "", "", nullopt, nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        const auto parts = UrlParts::split(c.text);
        // Ends the test at the first refused text, since the checks below dereference the
        // optional.
        ASSERT_TRUE(parts.has_value());
        EXPECT_EQ(parts->scheme, c.scheme);
        EXPECT_EQ(parts->userInfo, c.userInfo);
        EXPECT_EQ(parts->host, c.host);
        EXPECT_EQ(parts->port, c.port);
        EXPECT_EQ(parts->path, c.path);
        EXPECT_EQ(parts->query, c.query);
        EXPECT_EQ(parts->fragment, c.fragment);
        EXPECT_EQ(parts->text(), c.text);
    }
}

TEST(UrlParts, RefusesMalformedAuthorities) {
    for (const char *text :
         {"http://[::1:80/", "http://[::1]x/", "http://host:80a/", "1http://h/", "ht tp://h/", "127.0.0.1:8080"}) {
        EXPECT_FALSE(UrlParts::split(text).has_value()) << text;
    }
}

}  // namespace
}  // namespace tolvan::http

#include "hostservices/RouteCaddyfile.h"

#include "account/EndpointRegistryError.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tolvan::hostservices {
namespace {

using account::EndpointRegistryError;

// The route as a Caddy of 2.10 or later gets it: 27 lines.
constexpr std::string_view kWithProfile = R"({
    http_port 8081
    https_port 8443
    default_sni 203.0.113.7
}

https://203.0.113.7 {
    tls {
        issuer acme {
            profile shortlived
            disable_tlsalpn_challenge
        }
    }
    header X-Tolvan-Remote-Route-Revision "6F1C2A34-9B8D-4E0F-A1B2-C3D4E5F60718"
    handle /tolvan-remote/internal/* {
        respond 404
    }
    handle /tolvan-remote/* {
        reverse_proxy 127.0.0.1:8080
    }
    handle /api/v1/* {
        respond 404
    }
    handle {
        reverse_proxy 127.0.0.1:7880
    }
})";

// Older Caddy refuses the profile property, so the issuer block only turns TLS-ALPN off.
constexpr std::string_view kWithoutProfile = R"({
    http_port 8081
    https_port 8443
    default_sni 203.0.113.7
}

https://203.0.113.7 {
    tls {
        issuer acme {
            disable_tlsalpn_challenge
        }
    }
    header X-Tolvan-Remote-Route-Revision "existing-route"
    handle /tolvan-remote/internal/* {
        respond 404
    }
    handle /tolvan-remote/* {
        reverse_proxy 127.0.0.1:8080
    }
    handle /api/v1/* {
        respond 404
    }
    handle {
        reverse_proxy 127.0.0.1:7880
    }
})";

constexpr std::string_view kOwnCAGlobalBlock = R"({
    http_port 8081
    https_port 8443
    default_sni 127.0.0.1
    acme_ca https://127.0.0.1:14000/dir
    acme_ca_root "/tmp/tolvan test/pebble root.pem"
    skip_install_trust
}
)";

const std::string kRevision = "6F1C2A34-9B8D-4E0F-A1B2-C3D4E5F60718";

TEST(RouteCaddyfile, IsTheRouteLineForLineForCaddyWithAndWithoutAcmeProfiles) {
    const auto withProfile = routeCaddyfile("203.0.113.7", kRevision, true, {});
    EXPECT_EQ(withProfile, kWithProfile);
    EXPECT_EQ(std::count(withProfile.begin(), withProfile.end(), '\n'), 26) << "27 lines, no final line feed";
    EXPECT_EQ(routeCaddyfile("203.0.113.7", kExistingRouteRevision, false, {}), kWithoutProfile);
}

TEST(RouteCaddyfile, NamesAnOwnCAAndItsRootOnlyWhenADirectoryIsSet) {
    const auto text = routeCaddyfile(
        "127.0.0.1", kRevision, false, {"https://127.0.0.1:14000/dir", "/tmp/tolvan test/pebble root.pem"});
    EXPECT_TRUE(text.starts_with(kOwnCAGlobalBlock)) << text;
    EXPECT_TRUE(text.substr(kOwnCAGlobalBlock.size()).starts_with("\nhttps://127.0.0.1 {\n")) << text;

    const auto withoutRoot = routeCaddyfile("127.0.0.1", kRevision, false, {"https://127.0.0.1:14000/dir", ""});
    EXPECT_NE(withoutRoot.find("    acme_ca https://127.0.0.1:14000/dir\n    skip_install_trust\n}"), std::string::npos)
        << withoutRoot;
    EXPECT_EQ(routeCaddyfile("127.0.0.1", kRevision, false, {"", "/tmp/ignored.pem"}),
              routeCaddyfile("127.0.0.1", kRevision, false, {}));
}

struct Refused {
    const char *name;
    std::string host;
    std::string revision;
    AcmeIssuer issuer;
};
void PrintTo(const Refused &c, std::ostream *os) { *os << c.name; }
class RouteCaddyfileRefuses : public testing::TestWithParam<Refused> {};

TEST_P(RouteCaddyfileRefuses, ValuesThatWouldChangeTheConfiguration) {
    const auto &c = GetParam();
    try {
        const auto text = routeCaddyfile(c.host, c.revision, true, c.issuer);
        ADD_FAILURE() << "generated:\n" << text;
    } catch (const EndpointRegistryError &e) {
        EXPECT_EQ(e.errorCase(), EndpointRegistryError::Case::invalidEndpoint);
    }
}

const std::string kOk = "203.0.113.7";
const AcmeIssuer kPebble{"https://127.0.0.1:14000/dir", "/tmp/root.pem"};
INSTANTIATE_TEST_SUITE_P(
    Values, RouteCaddyfileRefuses,
    testing::Values(Refused{"ThreeParts", "1.2.3", kRevision, {}},
                    Refused{"FiveParts", "1.2.3.4.5", kRevision, {}},
                    Refused{"EmptyPart", "1..3.4", kRevision, {}},
                    Refused{"LeadingZero", "1.02.3.4", kRevision, {}},
                    Refused{"PartAbove255", "1.2.3.256", kRevision, {}},
                    Refused{"NameNotAddress", "example.com", kRevision, {}},
                    Refused{"IPv6", "::1", kRevision, {}},
                    Refused{"TrailingDot", "1.2.3.4.", kRevision, {}},
                    Refused{"SignedPart", "1.2.+3.4", kRevision, {}},
                    Refused{"HostWithNewBlock", "1.2.3.4 {\n}\nhttp://0.0.0.0", kRevision, {}},
                    Refused{"EmptyHost", "", kRevision, {}},
                    Refused{"LowerCaseUuid", kOk, "6f1c2a34-9b8d-4e0f-a1b2-c3d4e5f60718", {}},
                    Refused{"QuoteInRevision", kOk, "x\"\n    reverse_proxy 127.0.0.1:22 \"", {}},
                    Refused{"EmptyRevision", kOk, "", {}},
                    Refused{"PlainHttpDirectory", kOk, kRevision, {"http://127.0.0.1:14000/dir", ""}},
                    Refused{"DirectoryWithSpace", kOk, kRevision, {"https://127.0.0.1:14000/dir skip", ""}},
                    Refused{"DirectoryWithPlaceholder", kOk, kRevision, {"https://{$HOST}/dir", ""}},
                    Refused{"RelativeRoot", kOk, kRevision, {kPebble.directoryURL, "root.pem"}},
                    Refused{"RootWithQuote", kOk, kRevision, {kPebble.directoryURL, "/tmp/a\"b.pem"}},
                    Refused{"RootWithPlaceholder", kOk, kRevision, {kPebble.directoryURL, "/{$HOME}/root.pem"}},
                    Refused{"RootWithLineFeed", kOk, kRevision, {kPebble.directoryURL, "/tmp/a\nb.pem"}}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(RouteCaddyfile, TakesEveryFormOfDottedQuad) {
    for (const char *host : {"0.0.0.0", "255.255.255.255", "10.0.100.9", "127.0.0.1"}) {
        EXPECT_TRUE(isDottedQuad(host)) << host;
    }
    EXPECT_TRUE(isRouteRevision(kRevision));
    EXPECT_TRUE(isRouteRevision("existing-route"));
    EXPECT_FALSE(isRouteRevision("Existing-Route"));
}

}  // namespace
}  // namespace tolvan::hostservices

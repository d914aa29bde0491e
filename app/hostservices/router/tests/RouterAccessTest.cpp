#include "hostservices/router/RouterAccess.h"

#include "hostservices/router/RouterAccessError.h"
#include "net/testing/FixedGatewayAddress.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices::router {
namespace {

struct AccessCase {
    const char *name;
    const char *configured;  // empty: none
    const char *routeTable;  // the default gateway; empty: none
    const char *discovery;
    bool allow;
    const char *gateway;      // expected; empty: none; "refused"
    bool discoveryRefused;
};

class RouterAccessRules : public testing::TestWithParam<AccessCase> {};

TEST_P(RouterAccessRules, RefusesAnythingBeyondLoopbackUnlessAllowed) {
    const auto &c = GetParam();
    net::FixedGatewayAddress routes(*c.routeTable ? std::optional(QHostAddress(c.routeTable)) : std::nullopt);
    RouterSettings settings;
    if (*c.configured) settings.gatewayAddress = QHostAddress(c.configured);
    settings.discoveryAddress = QHostAddress(c.discovery);
    settings.allowRealRouter = c.allow;
    const RouterAccess access(settings, routes);
    if (std::string(c.gateway) == "refused") {
        try {
            (void)access.gateway();
            FAIL() << "not refused";
        } catch (const RouterAccessError &e) {
            EXPECT_EQ(e.errorCase(), RouterAccessError::Case::gatewayRefused);
        }
        EXPECT_THROW(access.check(), RouterAccessError);
    } else if (*c.gateway) {
        EXPECT_EQ(access.gateway(), QHostAddress(c.gateway));
    } else {
        EXPECT_FALSE(access.gateway().has_value());
    }
    if (c.discoveryRefused) {
        EXPECT_THROW((void)access.discoveryAddress(), RouterAccessError);
    } else {
        EXPECT_EQ(access.discoveryAddress(), QHostAddress(c.discovery));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RouterAccessRules,
    testing::Values(
        AccessCase{"LoopbackFake", "127.0.0.1", "192.0.2.1", "127.0.0.1", false, "127.0.0.1", false},
        AccessCase{"DefaultGatewayRefused", "", "192.0.2.1", "127.0.0.1", false, "refused", false},
        AccessCase{"ConfiguredLanRouterRefused", "192.168.1.1", "", "127.0.0.1", false, "refused", false},
        AccessCase{"MulticastSearchRefused", "127.0.0.1", "", "239.255.255.250", false, "127.0.0.1", true},
        AccessCase{"NoRouter", "", "", "127.0.0.1", false, "", false},
        AccessCase{"RealRouterAllowed", "", "192.0.2.1", "239.255.255.250", true, "192.0.2.1", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(RouterAccessRules, TheRefusalNamesTheAddressAndTheSetting) {
    const RouterAccessError e(RouterAccessError::Case::gatewayRefused, QHostAddress("192.0.2.1"));
    EXPECT_EQ(e.userText(), "Tolvan Remote will not contact the router at 192.0.2.1: router port mapping is limited "
                            "to loopback routers unless the setting allowRealRouter is on.");
}

}  // namespace
}  // namespace tolvan::hostservices::router

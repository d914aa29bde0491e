#include "HostServices.h"
#include "MediaRoute.h"

#include <gtest/gtest.h>

namespace tolvan::agent {
namespace {

struct AddressCase {
    const char *address;
    bool validPublic;
    bool validPrivate;
    friend void PrintTo(const AddressCase &c, std::ostream *os) { *os << c.address; }
};

class AddressRules : public testing::TestWithParam<AddressCase> {};

TEST_P(AddressRules, FollowTheRangesOfEachRole) {
    const auto &c = GetParam();
    EXPECT_EQ(HostServices::isValidIPv4(c.address, true), c.validPublic) << c.address << " as public";
    EXPECT_EQ(HostServices::isValidIPv4(c.address, false), c.validPrivate) << c.address << " as private";
}

// A router on loopback (a local stand-in) adds loopback addresses in both roles, and nothing else.
TEST(AddressRules, LoopbackCountsOnlyWhenAllowed) {
    for (const bool isPublic : {true, false}) {
        EXPECT_TRUE(HostServices::isValidIPv4("127.0.0.2", isPublic, true));
        EXPECT_TRUE(HostServices::isValidIPv4("127.255.0.1", isPublic, true));
        EXPECT_FALSE(HostServices::isValidIPv4("127.0.0.2", isPublic, false));
        EXPECT_FALSE(HostServices::isValidIPv4("127.0.2", isPublic, true));
        EXPECT_FALSE(HostServices::isValidIPv4("169.254.1.1", isPublic, true));
    }
    EXPECT_FALSE(HostServices::isValidIPv4("10.1.2.3", true, true));
}

INSTANTIATE_TEST_SUITE_P(Addresses, AddressRules, testing::Values(
    AddressCase{"203.0.113.7", true, true},
    AddressCase{"100.63.0.1", true, true},
    AddressCase{"100.128.0.1", true, true},
    AddressCase{"100.64.0.1", false, true},
    AddressCase{"100.127.255.255", false, true},
    AddressCase{"172.15.0.1", true, true},
    AddressCase{"172.32.0.1", true, true},
    AddressCase{"172.16.0.1", false, true},
    AddressCase{"172.31.0.1", false, true},
    AddressCase{"192.168.1.10", false, true},
    AddressCase{"10.1.2.3", false, true},
    AddressCase{"169.254.1.1", false, false},
    AddressCase{"127.0.0.1", false, false},
    AddressCase{"0.1.2.3", false, false},
    AddressCase{"224.0.0.1", false, false},
    AddressCase{"239.1.1.1", false, false},
    AddressCase{"223.255.255.255", true, true},
    AddressCase{"+203.000.113.07", true, true},
    AddressCase{"1.2.3.4.5", false, false},
    AddressCase{"1.2.3", false, false},
    AddressCase{"1..2.3", false, false},
    AddressCase{"1.2.3.", false, false},
    AddressCase{".1.2.3", false, false},
    AddressCase{"1.2.3.256", false, false},
    AddressCase{"1.2.3. 4", false, false},
    AddressCase{"1.2.3.-4", false, false},
    AddressCase{"", false, false}));

TEST(MediaRouteConfiguration, LoopbackBodyIsFixed) {
    const std::string body = MediaRoute::loopback().configurationBody();
    EXPECT_EQ(body, R"({"rtc":{"ips":{"includes":["127.0.0.1/32"]},"tcp_port":57881,"force_tcp":true,)"
                    R"("enable_loopback_candidate":true}})");
    EXPECT_EQ(body.size(), 112u);
    EXPECT_EQ(MediaRoute::loopback().arguments("/d/livekit-keys"),
              (std::vector<std::string>{"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file",
                                        "/d/livekit-keys", "--config-body", body}));
}

TEST(MediaRouteConfiguration, PublicBodyCarriesThePrivateAddressAndPorts) {
    const MediaRoute route{"203.0.113.7", "192.168.1.20", 30001, 40001};
    const std::string body = route.configurationBody();
    EXPECT_EQ(body, R"({"rtc":{"ips":{"includes":["192.168.1.20/32"]},"tcp_port":30001,"udp_port":40001}})");
    EXPECT_EQ(route.arguments("/d/livekit-keys"),
              (std::vector<std::string>{"--bind", "0.0.0.0", "--node-ip", "203.0.113.7", "--key-file",
                                        "/d/livekit-keys", "--config-body", body}));
}

}  // namespace
}  // namespace tolvan::agent

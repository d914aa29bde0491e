// Requests from a peer off loopback that name no forwarding hop: the service listens on every
// address of a network namespace of its own, which has a second address beside loopback.
#include "support/ControlPlaneFixture.h"

#include <net/if.h>

#include <cstdlib>

namespace tolvan::controlplane::testing {
namespace {

constexpr const char *kOtherAddress = "192.0.2.10";

// Only in a namespace of the test's own, with nothing but loopback in it, is an address added.
bool inANamespaceOfItsOwn() {
    struct if_nameindex *interfaces = ::if_nameindex();
    if (!interfaces) return false;
    bool onlyLoopback = true;
    for (const struct if_nameindex *i = interfaces; i->if_index != 0; ++i) {
        onlyLoopback &= std::string(i->if_name) == "lo";
    }
    ::if_freenameindex(interfaces);
    return onlyLoopback;
}

class ControlPlaneOffLoopback : public ControlPlaneFixture, public ::testing::WithParamInterface<const char *> {
protected:
    void SetUp() override {
        ASSERT_TRUE(inANamespaceOfItsOwn()) << "run through scripts/netns-run";
        ASSERT_EQ(std::system((std::string("ip address replace ") + kOtherAddress + "/32 dev lo").c_str()), 0);
        m_listenAddress = "0.0.0.0";
        ControlPlaneFixture::SetUp();
    }
};

TEST_P(ControlPlaneOffLoopback, IsRefusedWhatOnlyTheMacMayAsk) {
    enrollHost("alice");  // over loopback
    m_http = std::make_unique<LoopbackHttpClient>(m_http->port(), false, std::string{}, kOtherAddress);
    const auto reply = call("POST", GetParam(), "alice", {}, R"({"displayName":"Mac"})",
                            {{"X-Host-Recovery-Key", kRecoveryKey}});
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.reason(), "This request is only answered on the Mac itself.");
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), 1);
    // The same address is answered what anyone may ask.
    EXPECT_EQ(call("POST", "/tolvan-remote/clients/enroll", "alice", {}, R"({"displayName":"iPad"})").status, 200);
}

INSTANTIATE_TEST_SUITE_P(Requests, ControlPlaneOffLoopback,
                         ::testing::Values("/tolvan-remote/hosts/enroll", "/tolvan-remote/hosts/recover-installation"),
                         [](const auto &info) { return info.index == 0 ? "HostEnrolment" : "Recovery"; });

}  // namespace
}  // namespace tolvan::controlplane::testing

// The router port mapping against a real router daemon: Debian's miniupnpd in network
// namespaces of the test's own, with the host's coordinator on the LAN side and a client on
// the WAN side that goes through the mappings. Each test sets up its own namespaces and daemon.
#include "RealRouterNetwork.h"

#include <QFile>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <thread>

namespace tolvan::e2e::router {
namespace {

using nlohmann::json;
using testing::AnyOf;
using testing::HasSubstr;
using testing::Not;
using testing::StartsWith;

// Seed 0x0001: the host's port set is 20001, 30001 and 40001.
const QUuid kHost(QStringLiteral("00010000-1111-4222-8333-444455556666"));
const std::string kDescription = "Tolvan Remote 00010000-1111-4222-8333-444455556666";

// Tables for the router's nftables that take a protocol away from the LAN.
constexpr const char *kNoUPnP = R"(table inet no_upnp {
  chain input {
    type filter hook input priority -10; policy accept;
    udp dport 1900 drop
    tcp dport 5000 reject with tcp reset
  }
}
)";
// The daemon serves both on one port: PCP requests are those of version 2.
constexpr const char *kNoPCP = R"(table inet no_pcp {
  chain input {
    type filter hook input priority -10; policy accept;
    udp dport 5351 @th,64,8 2 drop
  }
}
)";
constexpr const char *kNoPCPOrNATPMP = R"(table inet no_pcp_natpmp {
  chain input {
    type filter hook input priority -10; policy accept;
    udp dport 5351 drop
  }
}
)";

// Seed 0x0001 as well: a second host on the same router whose first port set is the same.
const QUuid kOtherHost(QStringLiteral("00019999-1111-4222-8333-444455556666"));

std::string helloFrom(int internalPort, const char *lanIPv4 = RealRouterNetwork::kLanIPv4) {
    return std::string("hello from ") + lanIPv4 + ":" + std::to_string(internalPort) + ", you are " +
           RealRouterNetwork::kWanIPv4 + ":";
}

class RealRouter : public testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: the test creates network namespaces and runs miniupnpd in them";
        }
        ASSERT_TRUE(QFile::exists(QStringLiteral("/usr/sbin/miniupnpd")))
            << "miniupnpd is missing: run scripts/bootstrap";
        network.create();
    }

    void TearDown() override {
        if (!HasFailure()) return;
        std::cout << "--- miniupnpd ---\n" << network.routerLog() << "--- redirects ---\n" << network.routerRedirects();
        if (host) std::cout << "--- LAN host ---\n" << host->log();
        if (second) std::cout << "--- second LAN host ---\n" << second->log();
    }

    // A host with the servers that the route's and the certificate's mappings lead to.
    std::unique_ptr<RealRouterNetwork::Host> serving(const QUuid &id, RealRouterNetwork::Lan lan,
                                                     const std::vector<std::string> &servers) {
        auto started = network.startHost(id, lan);
        for (const std::string &serve : servers) EXPECT_EQ(started->request(serve), json({{"ok", true}})) << serve;
        return started;
    }
    void startHost() {
        host = serving(kHost, RealRouterNetwork::Lan::first,
                       {"serve-tcp 8443", "serve-tcp 30001", "serve-udp 40001", "serve-tcp 8081"});
    }

    // Refreshes and checks the route: the host's seeded set on the router's public address.
    json refresh(bool refreshedRoutes, bool fallback, const char *backend) {
        const json route = host->request("refresh");
        EXPECT_EQ(route.value("ok", false), true) << route.dump();
        EXPECT_EQ(route.value("publicIPv4", ""), RealRouterNetwork::kPublicIPv4);
        EXPECT_EQ(route.value("privateIPv4", ""), RealRouterNetwork::kLanIPv4);
        EXPECT_EQ(route.value("httpsPort", 0), 20001);
        EXPECT_EQ(route.value("liveKitTCPPort", 0), 30001);
        EXPECT_EQ(route.value("liveKitUDPPort", 0), 40001);
        EXPECT_EQ(route.value("refreshedRoutes", !refreshedRoutes), refreshedRoutes);
        EXPECT_EQ(route.value("fallback", !fallback), fallback);
        EXPECT_EQ(route.value("backend", ""), backend);
        return route;
    }

    // The WAN side reaches the three servers of the route through the router.
    void expectRouteReachable() {
        EXPECT_THAT(network.fromWan("connect", 20001), StartsWith(helloFrom(8443)));
        EXPECT_THAT(network.fromWan("connect", 30001), StartsWith(helloFrom(30001)));
        EXPECT_THAT(network.fromWan("udp", 40001), StartsWith(helloFrom(40001)));
    }

    // Port 80 leads to the certificate server while it is mapped, and nowhere once released.
    void expectCertificatePortMappedAndReleased() {
        EXPECT_EQ(network.fromWan("connect", 80), "") << "not mapped before it is asked for";
        EXPECT_EQ(host->request("certificate"), json({{"ok", true}}));
        EXPECT_THAT(network.fromWan("connect", 80), StartsWith(helloFrom(8081)));
        EXPECT_EQ(host->request("release-certificate"), json({{"ok", true}}));
        EXPECT_EQ(network.fromWan("connect", 80), "");
        EXPECT_THAT(network.routerRedirects(), Not(HasSubstr("dport 80 ")));
    }

    // The daemon may still be working through earlier requests: waits, bounded, until the
    // redirect of `port` is gone.
    bool redirectGoes(int port) {
        const std::string rule = "dport " + std::to_string(port) + " ";
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (network.routerRedirects().find(rule) != std::string::npos) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    RealRouterNetwork network;
    std::unique_ptr<RealRouterNetwork::Host> host;  // after the network: ends before it
    std::unique_ptr<RealRouterNetwork::Host> second;
};

TEST_F(RealRouter, UPnPMapsVerifiesRenewsAndDeletesTheHostsPorts) {
    network.startRouter();
    startHost();

    refresh(true, false, "none");
    const json entry = host->request("entry 20001 TCP");
    EXPECT_EQ(
        entry,
        json({{"ok", true}, {"internalClient", "10.77.0.2"}, {"internalPort", 8443}, {"description", kDescription}}));
    expectRouteReachable();

    // Verified against the router's entries and reused.
    refresh(false, false, "none");
    // After 20 minutes the set is mapped again over its own entries.
    host->request("skip 1201");
    refresh(true, false, "none");
    expectRouteReachable();
    // An entry the router lost fails the verification, and the whole set is mapped again.
    EXPECT_EQ(host->request("delete-upnp 30001 TCP"), json({{"ok", true}}));
    EXPECT_EQ(network.fromWan("connect", 30001), "");
    refresh(true, false, "none");
    expectRouteReachable();

    expectCertificatePortMappedAndReleased();

    // This host's legacy mappings are deleted.
    for (const char *legacy : {"add-upnp 443 8443 TCP", "add-upnp 7881 7881 TCP", "add-upnp 7882 7882 UDP"}) {
        EXPECT_EQ(host->request(legacy), json({{"ok", true}})) << legacy;
    }
    EXPECT_EQ(host->request("entry 7881 TCP").value("description", ""), kDescription);
    EXPECT_EQ(host->request("remove-legacy"), json({{"ok", true}}));
    for (const char *legacy : {"entry 443 TCP", "entry 7881 TCP", "entry 7882 UDP"}) {
        EXPECT_THAT(host->request(legacy).value("error", ""), HasSubstr("714")) << legacy;
    }
    expectRouteReachable();
}

TEST_F(RealRouter, PCPCarriesTheRouteOfARouterWithoutUPnP) {
    network.startRouter({.upnp = false});
    startHost();

    refresh(true, true, "pcp");
    expectRouteReachable();
    refresh(false, true, "pcp");
    // Half the 3600-second lifetime later the same mappings are renewed with their nonces.
    host->request("skip 1801");
    refresh(true, true, "pcp");
    expectRouteReachable();

    expectCertificatePortMappedAndReleased();
    expectRouteReachable();

    // A router that restarts has forgotten the mappings; the next renewal makes them again.
    network.restartRouter({.upnp = false});
    EXPECT_EQ(network.fromWan("connect", 20001), "");
    host->request("skip 1801");
    refresh(true, true, "pcp");
    expectRouteReachable();
}

TEST_F(RealRouter, NATPMPCarriesTheRouteOfARouterWithoutUPnPOrPCP) {
    network.startRouter({.upnp = false});
    network.addRouterRules(kNoPCP);
    startHost();

    refresh(true, true, "natPMP");
    expectRouteReachable();
    refresh(false, true, "natPMP");
    host->request("skip 1801");
    refresh(true, true, "natPMP");
    expectRouteReachable();

    expectCertificatePortMappedAndReleased();
    expectRouteReachable();
}

TEST_F(RealRouter, FallbackTakesOverWhenUPnPFailsAndGivesWayWhenItFails) {
    network.startRouter();
    startHost();
    refresh(true, false, "none");
    expectRouteReachable();

    // UPnP stops answering: PCP takes the same ports over from the UPnP entries.
    network.addRouterRules(kNoUPnP);
    refresh(true, true, "pcp");
    expectRouteReachable();
    refresh(false, true, "pcp");

    // PCP and NAT-PMP stop answering and UPnP is back: the failed renewal gives way to UPnP,
    // which takes the entries of this host's PCP mappings as its own.
    network.removeRouterRules("no_upnp");
    network.addRouterRules(kNoPCPOrNATPMP);
    host->request("skip 1801");
    refresh(true, false, "none");
    expectRouteReachable();
    EXPECT_EQ(host->request("entry 30001 TCP").value("description", ""), kDescription);
}

TEST_F(RealRouter, ARouterThatRefusesPort80LeavesNoCertificateMapping) {
    network.startRouter({.allowCertificatePort = false});
    startHost();
    refresh(true, false, "none");
    EXPECT_EQ(
        host->request("certificate"),
        json({{"ok", false},
              {"error", "The router rejected Tolvan Remote's automatic mapping request: 606 Action not authorized"}}));

    // PCP grants port 1024 in place of 80, which the client gives back. The daemon walks up
    // through the refused ports one by one, so on a busy machine its answer may come only after
    // the client gave up: then the client withdraws the request.
    network.addRouterRules(kNoUPnP);
    refresh(true, true, "pcp");
    EXPECT_THAT(host->request("certificate").value("error", ""),
                AnyOf("The network assigned certificate port 1024 instead of port 80.",
                      "The active network does not support PCP or NAT-PMP."));
    EXPECT_TRUE(redirectGoes(1024)) << network.routerRedirects();
    EXPECT_EQ(network.fromWan("connect", 80), "");
    expectRouteReachable();
}

TEST_F(RealRouter, ARouterWithoutAPublicAddressGivesNoRoute) {
    network.startRouter({.stun = false});
    startHost();
    // UPnP answers an empty address, PCP NO_RESOURCES and NAT-PMP "network failure".
    EXPECT_EQ(host->request("refresh"),
              json({{"ok", false},
                    {"error",
                     "Automatic router mapping is unavailable. UPnP: The router did not return its current "
                     "public IP address. PCP/NAT-PMP: The automatic mapping service rejected the request: "
                     "NAT-PMP result 3 Tolvan Remote is switching to a direct ICE/STUN connection."}}));
    EXPECT_THAT(network.routerRedirects(), Not(HasSubstr("dnat")));
}

TEST_F(RealRouter, ASecondHostWithTheSameSeedPassesTheFirstHostsPortsBy) {
    network.startRouter();
    startHost();
    refresh(true, false, "none");

    // Over PCP and NAT-PMP the daemon grants the second host the next free ports, other media
    // ports than it asked for: its route fails and its grants are given back.
    network.addRouterRules(kNoUPnP);
    second =
        serving(kOtherHost, RealRouterNetwork::Lan::second, {"serve-tcp 8443", "serve-tcp 30002", "serve-udp 40002"});
    EXPECT_THAT(second->request("refresh").value("error", ""),
                HasSubstr(" PCP/NAT-PMP: The automatic mapping service rejected the request: the router granted "
                          "other media ports than those asked for Tolvan Remote is switching"));
    EXPECT_THAT(network.routerRedirects(), Not(HasSubstr(RealRouterNetwork::kSecondLanIPv4)));

    // Over UPnP it finds the first set owned by the other host and takes the next one.
    network.removeRouterRules("no_upnp");
    const json route = second->request("refresh");
    EXPECT_EQ(route.value("privateIPv4", ""), RealRouterNetwork::kSecondLanIPv4) << route.dump();
    EXPECT_EQ(route.value("httpsPort", 0), 20002);
    EXPECT_EQ(route.value("liveKitTCPPort", 0), 30002);
    EXPECT_EQ(route.value("liveKitUDPPort", 0), 40002);
    EXPECT_THAT(network.fromWan("connect", 20002), StartsWith(helloFrom(8443, RealRouterNetwork::kSecondLanIPv4)));
    EXPECT_THAT(network.fromWan("udp", 40002), StartsWith(helloFrom(40002, RealRouterNetwork::kSecondLanIPv4)));
    expectRouteReachable();
    refresh(false, false, "none");  // the first host's set is untouched
}

}  // namespace
}  // namespace tolvan::e2e::router

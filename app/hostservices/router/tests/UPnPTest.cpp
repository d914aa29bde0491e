#include "hostservices/router/NATPortMappingCoordinator.h"

#include "RouterFixture.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"
#include "hostservices/router/RouterAccessError.h"
#include "hostservices/router/SoapText.h"
#include "http/NetworkHttpClient.h"
#include "log/testing/CapturingLogSink.h"
#include "net/ProcNetRouteGateway.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvan::hostservices::router {
namespace {

using namespace std::chrono_literals;
using Coordinator = NATPortMappingCoordinator;
using Error = NATPortMappingCoordinatorError;

const QUuid kHost("{1f4100aa-0000-4000-8000-000000000001}");  // seed 0x1F41: offset 1
constexpr char kDescription[] = "Tolvan Remote 1f4100aa-0000-4000-8000-000000000001";

class UPnP : public testing::Test, public RouterFixture {
public:
    explicit UPnP(FakeRouter::Options options = {})
        : RouterFixture(options), http(clock), coordinator(access, http, clock) {}
    UPnPGatewayClient &upnp() { return coordinator.upnp(); }
    // Lets `n` search windows pass, each once its seven searches have reached the router.
    void passWindows(int n) {
        const auto base = searches();
        for (int i = 1; i <= n; ++i) {
            waitForSearches(base + 7 * static_cast<std::size_t>(i));
            clock.advance(2500ms);
        }
    }
    // Lets the three silent attempts of the gateway exchanges pass until `task` ends.
    template <class T>
    void passGatewaySilence(Started<T> &task) {
        async::runUntil([&] { return task.done() || gatewayDatagrams() > 0; });
        while (!task.done()) clock.advance(250ms);
    }
    UPnPService service() const {
        return {QStringLiteral("urn:schemas-upnp-org:service:WANIPConnection:1"),
                QStringLiteral("http://127.0.0.1:%1/ctl/IPConn").arg(router.httpPort())};
    }
    void foreign(quint16 port, const char *protocol, quint16 internal) {
        router.addEntry({port, protocol, QStringLiteral("127.0.0.44"), internal, QStringLiteral("Tolvan Remote other"),
                         QStringLiteral("1"), 0, {}, std::nullopt});
    }
    int count(const char *action) const {
        const auto a = router.soapActions();
        return static_cast<int>(std::count(a.begin(), a.end(), QString::fromLatin1(action)));
    }
    http::NetworkHttpClient http;
    Coordinator coordinator;
};

TEST_F(UPnP, SearchesWithTheSevenTargetsAndFindsTheService) {
    Started<UPnPService> task(upnp().discoverGatewayService({}));
    passWindows(1);
    EXPECT_EQ(task.get(), service());
    const auto sent = router.datagramsTo(FakeRouter::Datagram::Port::ssdp);
    ASSERT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent[0], "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"
                       "ST: ssdp:all\r\n\r\n");
    EXPECT_TRUE(sent[6].endsWith("ST: urn:schemas-upnp-org:service:WANPPPConnection:2\r\n\r\n"));
    ASSERT_EQ(router.httpRequests().size(), 1u);  // seven answers, one location, one fetch
    EXPECT_EQ(router.httpRequests()[0].header("Connection"), "close");
}

TEST_F(UPnP, DiscoveryEndsAtTheGatewaysFirstAnswer) {
    // The clock stands still: only the router's answer can end the search.
    Started<UPnPService> task(upnp().discoverGatewayService({}));
    async::runUntil([&] { return task.done(); });
    EXPECT_EQ(task.get(), service());
}

// The fixture's clock as one client sees it, counting the timers the client starts: each of its
// waits for an answer starts one.
class CountingClock final : public async::Clock {
public:
    explicit CountingClock(async::ManualClock &clock) : m_clock(clock) {}
    std::chrono::system_clock::time_point wallTime() const override { return m_clock.wallTime(); }
    std::chrono::steady_clock::time_point monotonicTime() const override { return m_clock.monotonicTime(); }
    std::chrono::nanoseconds uptime() const override { return m_clock.uptime(); }
    TimerId startTimer(std::chrono::nanoseconds delay, std::function<void()> fire) override {
        ++started;
        return m_clock.startTimer(delay, std::move(fire));
    }
    void cancelTimer(TimerId id) override { m_clock.cancelTimer(id); }
    std::size_t started = 0;

private:
    async::ManualClock &m_clock;
};

// Another sender answers first; the router's answer comes once the search, having read that one,
// waits again, and the search takes it at once rather than when the window ends.
TEST_F(UPnP, AnAnswerThatComesSecondIsUsedAtOnce) {
    router.ssdp.answeredTargets = {"ssdp:all"};
    router.ssdp.announcements = {FakeRouter::Announcement{{}, true},
                                 FakeRouter::Announcement{{}, false, "LOCATION", 1ms}};
    CountingClock searchClock(clock);
    UPnPGatewayClient client(access, http, searchClock);
    Started<UPnPService> task(client.discoverGatewayService({}));
    async::runUntil([&] { return searchClock.started >= 2; });
    clock.advance(1ms);
    async::runUntil([&] { return task.done(); });
    EXPECT_EQ(task.get(), service());
    EXPECT_EQ(clock.elapsed(), 1ms);
}

struct DiscoveryCase {
    const char *name;
    std::function<void(FakeRouter &)> setup;
    int windows;
    const char *serviceType;  // empty: the error below
    const char *error;
};
class Discovery : public UPnP, public testing::WithParamInterface<DiscoveryCase> {};

TEST_P(Discovery, FindsTheGatewaysOwnService) {
    const auto &c = GetParam();
    c.setup(router);
    Started<UPnPService> task(upnp().discoverGatewayService({}));
    passWindows(c.windows);
    if (*c.serviceType) {
        EXPECT_EQ(task.get().type, c.serviceType);
    } else {
        EXPECT_EQ(errorText<Error>(task), c.error);
    }
}

constexpr char kWanIP1[] = "urn:schemas-upnp-org:service:WANIPConnection:1";
constexpr char kNotFound[] = "This Wi-Fi network does not support UPnP IGD v1/v2, PCP, or NAT-PMP automatic port "
                             "mapping. Tolvan Remote is switching to a direct ICE/STUN connection.";
constexpr char kInvalid[] = "The router returned an invalid automatic mapping description.";
using D = FakeRouter::Description;

INSTANTIATE_TEST_SUITE_P(
    Answers, Discovery,
    testing::Values(
        DiscoveryCase{"OnlySsdpAll", [](FakeRouter &r) { r.ssdp.answeredTargets = {"ssdp:all"}; }, 1, kWanIP1, ""},
        DiscoveryCase{"MixedCaseHeader", [](FakeRouter &r) { r.ssdp.announcements[0].headerName = "Location"; }, 1,
                      kWanIP1, ""},
        DiscoveryCase{"BlankBeforeColon", [](FakeRouter &r) { r.ssdp.announcements[0].headerName = "Location "; }, 3,
                      "", kNotFound},
        DiscoveryCase{"SecondWindow", [](FakeRouter &r) { r.ssdp.answerFromSearch = 8; }, 2, kWanIP1, ""},
        DiscoveryCase{"ThirdWindow", [](FakeRouter &r) { r.ssdp.answerFromSearch = 15; }, 3, kWanIP1, ""},
        DiscoveryCase{"Silence", [](FakeRouter &r) { r.ssdp.silent = true; }, 3, "", kNotFound},
        DiscoveryCase{"AnswerFromAnotherSender", [](FakeRouter &r) { r.ssdp.announcements[0].fromStranger = true; }, 3,
                      "", kNotFound},
        DiscoveryCase{"LocationOnAnotherHost",
                      [](FakeRouter &r) { r.ssdp.announcements[0].location = "http://127.0.0.9:5000/rootDesc.xml"; },
                      3, "", kNotFound},
        DiscoveryCase{"HttpsLocation",
                      [](FakeRouter &r) { r.ssdp.announcements[0].location = "https://127.0.0.1:5000/rootDesc.xml"; },
                      3, "", kNotFound},
        DiscoveryCase{"WanIP2", [](FakeRouter &r) { r.upnp.description = D::wanIP2; }, 1,
                      "urn:schemas-upnp-org:service:WANIPConnection:2", ""},
        DiscoveryCase{"LastWanServiceWins", [](FakeRouter &r) { r.upnp.description = D::wanIPThenPPP; }, 1,
                      "urn:schemas-upnp-org:service:WANPPPConnection:1", ""},
        DiscoveryCase{"Layer3ForwardingOnly", [](FakeRouter &r) { r.upnp.description = D::layer3Only; }, 1, "",
                      kInvalid},
        DiscoveryCase{"BadXml", [](FakeRouter &r) { r.upnp.description = D::badXml; }, 1, "", kInvalid},
        DiscoveryCase{"NotFound", [](FakeRouter &r) { r.upnp.description = D::notFound; }, 1, "", kInvalid}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UPnP, TwoLocationsAreFetchedInOrderAndTheFirstUsableWins) {
    router.ssdp.announcements = {
        FakeRouter::Announcement{QStringLiteral("http://127.0.0.1:%1/missing.xml").arg(router.httpPort())},
        FakeRouter::Announcement{}};
    router.upnp.absoluteControlUrl = true;
    Started<UPnPService> task(upnp().discoverGatewayService({}));
    passWindows(1);
    EXPECT_EQ(task.get(), service());
    ASSERT_EQ(router.httpRequests().size(), 2u);
    EXPECT_EQ(router.httpRequests()[0].target, "/missing.xml");
}

// The router's first answer names a description that cannot be fetched and its usable one comes
// a second later, within the window: the search waits for it and the host maps over UPnP.
TEST_F(UPnP, AUsableAnswerAfterABrokenOneIsWaitedFor) {
    router.ssdp.announcements = {
        FakeRouter::Announcement{QStringLiteral("http://127.0.0.1:%1/missing.xml").arg(router.httpPort())},
        FakeRouter::Announcement{{}, false, "LOCATION", 1s}};
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    ASSERT_TRUE(async::eventually([&] { return router.httpRequests().size() == 1; }, 5s)) << "no description fetched";
    clock.advance(1s);
    ASSERT_TRUE(async::eventually([&] { return task.done(); }, 5s)) << "the mapping did not end";
    EXPECT_EQ(task.get().httpsPort, 20001);
    EXPECT_EQ(count("AddPortMapping"), 3);
    EXPECT_EQ(gatewayDatagrams(), 0u) << "the host fell back from UPnP";
}

TEST_F(UPnP, TheServiceIsKeptForThirtySeconds) {
    Started<UPnPService> first(upnp().discoverGatewayService({}));
    passWindows(1);
    (void)first.get();
    clock.advance(29s);
    EXPECT_EQ(Started<UPnPService>(upnp().discoverGatewayService({})).get(), service());
    EXPECT_EQ(searches(), 7u);
    clock.advance(1s);
    Started<UPnPService> again(upnp().discoverGatewayService({}));
    passWindows(1);
    (void)again.get();
    EXPECT_EQ(searches(), 14u);
}

// Every 30 s the host searches again: a router that announces what it announced before is not
// named in the log again (a long run's log was mostly that line), one that was lost and came back is.
TEST_F(UPnP, ARouterThatStaysTheSameIsNamedOnce) {
    log::CapturingLogSink sink;
    const auto discover = [&] {
        Started<UPnPService> task(upnp().discoverGatewayService({}));
        passWindows(1);
        (void)task.get();
        clock.advance(30s);
    };
    const auto announced = [&] {
        std::vector<QString> lines;
        for (const auto &m : sink.messages(QStringLiteral("HostConnection")))
            if (m.contains(QStringLiteral("announced its UPnP description"))) lines.push_back(m);
        return lines;
    };
    discover();
    discover();
    discover();
    ASSERT_EQ(announced().size(), 1u);
    EXPECT_TRUE(announced()[0].contains(router.descriptionUrl()));

    // The router goes quiet for a search, then answers again: it is named again.
    router.ssdp.silent = true;
    Started<UPnPService> lost(upnp().discoverGatewayService({}));
    passWindows(3);
    EXPECT_EQ(errorText<Error>(lost), kNotFound);
    router.ssdp.silent = false;
    discover();
    discover();
    EXPECT_EQ(announced().size(), 2u);
}

TEST_F(UPnP, SoapRequestsAreByteExact) {
    Started<void> add(upnp().ensureUPnPMapping({}, {20001, 8443, "TCP"}, "127.0.0.1", "Tolvan Remote a&b<c&amp;", 3600,
                                               service()));
    add.get();
    const auto &requests = router.httpRequests();
    ASSERT_EQ(requests.size(), 2u);
    const auto &r = requests[1];
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/ctl/IPConn");
    EXPECT_EQ(r.header("Content-Type"), "text/xml; charset=\"utf-8\"");
    EXPECT_EQ(r.header("SOAPAction"), "\"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"");
    EXPECT_EQ(r.header("Connection"), "close");
    EXPECT_EQ(r.body,
              "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n  <s:Body><u:AddPortMapping "
              "xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\"><NewRemoteHost></NewRemoteHost>"
              "<NewExternalPort>20001</NewExternalPort><NewProtocol>TCP</NewProtocol><NewInternalPort>8443"
              "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
              "<NewPortMappingDescription>Tolvan Remote a&amp;b&lt;c&amp;amp;</NewPortMappingDescription>"
              "<NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body>\n</s:Envelope>");
    EXPECT_EQ(router.entries().at(0).description, "Tolvan Remote a&b<c&amp;");
}

struct AddressCase {
    const char *name;
    std::function<void(FakeRouter &)> setup;
    const char *result;  // the address, or the error text
};
class ExternalAddress : public UPnP, public testing::WithParamInterface<AddressCase> {};

TEST_P(ExternalAddress, IsADottedQuadOrUnavailable) {
    GetParam().setup(router);
    Started<QString> task(upnp().externalIPAddress({}, service()));
    if (task.error()) {
        EXPECT_EQ(errorText<Error>(task), GetParam().result);
    } else {
        EXPECT_EQ(task.get(), GetParam().result);
    }
}

constexpr char kNoPublic[] = "The router did not return its current public IP address.";
auto externalText(const char *text) {
    return [text](FakeRouter &r) { r.upnp.externalIPAddress = QString::fromLatin1(text); };
}
auto scripted(const char *action, http::ScriptedResponse response) {
    return [action, response](FakeRouter &r) { r.upnp.scripted[action].push_back(response); };
}

INSTANTIATE_TEST_SUITE_P(
    Answers, ExternalAddress,
    testing::Values(
        AddressCase{"Good", externalText("10.0.0.1"), "10.0.0.1"},
        AddressCase{"Empty", externalText(""), kNoPublic}, AddressCase{"IPv6", externalText("2001:db8::1"), kNoPublic},
        AddressCase{"OutOfRange", externalText("256.1.1.1"), kNoPublic},
        AddressCase{"ThreeParts", externalText("10.0.0"), kNoPublic},
        AddressCase{"LeadingZeros", externalText("010.0.0.1"), kNoPublic},
        AddressCase{"FaultInA200", scripted("GetExternalIPAddress", http::ScriptedResponse::text(
                                                                        200, "text/xml", FakeRouter::faultBody(501, "x"))),
                    kNoPublic},
        AddressCase{"Fault", scripted("GetExternalIPAddress", FakeRouter::fault(501, "ActionFailed")),
                    "The router rejected Tolvan Remote's automatic mapping request: 501 ActionFailed"},
        AddressCase{"EmptyFiveHundred",
                    scripted("GetExternalIPAddress", http::ScriptedResponse::text(500, "text/plain", "")),
                    "The router rejected Tolvan Remote's automatic mapping request: 500 HTTP 500"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UPnP, TimeOutsAreRetriedAfterAFifthAndTwoFifthsOfASecond) {
    router.upnp.scripted["GetExternalIPAddress"] = {http::ScriptedResponse::hold(), http::ScriptedResponse::hold()};
    Started<QString> task(upnp().externalIPAddress({}, service()));
    async::runUntil([&] { return router.httpRequests().size() == 1; });
    clock.advance(8s);
    clock.advance(199ms);
    EXPECT_EQ(router.httpRequests().size(), 1u);
    clock.advance(1ms);
    async::runUntil([&] { return router.httpRequests().size() == 2; });
    clock.advance(8s);
    clock.advance(399ms);
    EXPECT_EQ(router.httpRequests().size(), 2u);
    clock.advance(1ms);
    EXPECT_EQ(task.get(), "127.0.0.2");
    EXPECT_EQ(router.httpRequests().size(), 3u);
}

struct OwnerCase {
    const char *name;
    std::function<void(FakeRouter &)> setup;
    const char *error;  // empty: mapped
};
class Ownership : public UPnP, public testing::WithParamInterface<OwnerCase> {};

TEST_P(Ownership, DecidesWhoMayMapThePort) {
    GetParam().setup(router);
    Started<void> task(upnp().ensureUPnPMapping({}, {20001, 8443, "TCP"}, "127.0.0.1", kDescription, 3600, service()));
    if (*GetParam().error) {
        EXPECT_EQ(errorText<Error>(task), GetParam().error);
    } else {
        task.get();
        const auto entries = router.entries();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].internalClient, "127.0.0.1");
        EXPECT_EQ(entries[0].description, kDescription);
    }
}

constexpr char kOwned[] = "Another Tolvan Remote Mac is using port 20001/TCP. Retrying with a different Host route.";
FakeRouter::Entry entry(const char *client, quint16 internal, const char *description) {
    return {20001, "TCP", client, internal, description, "1", 0, {}, std::nullopt};
}

INSTANTIATE_TEST_SUITE_P(
    Entries, Ownership,
    testing::Values(
        OwnerCase{"Free", [](FakeRouter &) {}, ""},
        OwnerCase{"FreeByDescriptionInAnyCase",
                  scripted("GetSpecificPortMappingEntry", FakeRouter::fault(402, "nOsUcHeNtRy here")), ""},
        OwnerCase{"OurDescriptionOtherClient", [](FakeRouter &r) { r.addEntry(entry("127.0.0.1", 9, kDescription)); },
                  ""},
        OwnerCase{"OurClientAndPortOtherDescription",  // taken over with this host's description
                  [](FakeRouter &r) { r.addEntry(entry("127.0.0.1", 8443, "PCP MAP 00112233445566778899aabb")); }, ""},
        OwnerCase{"OurClientOtherPortAndDescription",
                  [](FakeRouter &r) { r.addEntry(entry("127.0.0.1", 9, "someone")); }, kOwned},
        OwnerCase{"AnotherMac", [](FakeRouter &r) { r.addEntry(entry("127.0.0.44", 8443, "other")); }, kOwned},
        OwnerCase{"ConflictOfOurs",
                  [](FakeRouter &r) {
                      r.upnp.scripted["GetSpecificPortMappingEntry"].push_back(FakeRouter::fault(714, "NoSuchEntry"));
                      r.upnp.scripted["AddPortMapping"].push_back(FakeRouter::fault(718, "ConflictInMappingEntry"));
                      r.addEntry(entry("127.0.0.1", 9, "stale"));
                  },
                  ""},
        OwnerCase{"ConflictOfAnother",
                  [](FakeRouter &r) {
                      r.upnp.scripted["GetSpecificPortMappingEntry"].push_back(FakeRouter::fault(714, "NoSuchEntry"));
                      r.addEntry(entry("127.0.0.44", 8443, "other"));
                  },
                  kOwned},
        OwnerCase{"OtherFault", scripted("GetSpecificPortMappingEntry", FakeRouter::fault(501, "ActionFailed")),
                  "The router rejected Tolvan Remote's automatic mapping request: 501 ActionFailed"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(UPnP, VerificationComparesClientPortTextAndEnabled) {
    const std::vector<PortMapping> set{{20001, 8443, "TCP"}};
    auto verify = [&] { return Started<bool>(upnp().verifyPortSet({}, set, "127.0.0.1", service())).get(); };
    EXPECT_FALSE(verify());  // missing: 714
    router.addEntry(entry("127.0.0.1", 8443, "x"));
    EXPECT_TRUE(verify());
    auto withPortText = [](const char *port, const char *enabled) {
        return http::ScriptedResponse::text(
            200, "text/xml",
            QByteArray("<s:Envelope><NewInternalPort>") + port + "</NewInternalPort><NewInternalClient>127.0.0.1"
                "</NewInternalClient><NewEnabled>" + enabled + "</NewEnabled></s:Envelope>");
    };
    router.upnp.scripted["GetSpecificPortMappingEntry"] = {withPortText("08443", "1"), withPortText("8443", "0")};
    EXPECT_FALSE(verify());
    EXPECT_FALSE(verify());
    router.upnp.scripted["GetSpecificPortMappingEntry"] = {withPortText("08443", "1")};
    Started<PortMappingEntry> read(upnp().specificPortMappingEntry({}, 20001, "TCP", service()));
    EXPECT_EQ(read.get().internalPort, 8443);  // as an entry, 08443 is port 8443
}

TEST(SoapText, ElementTextIsExact) {
    EXPECT_EQ(soap::elementText("a", "<x><a>\n 1 \n</a><a>2</a>"), "1");
    EXPECT_FALSE(soap::elementText("a", "<u:a>1</u:a>").has_value());
    EXPECT_FALSE(soap::elementText("a", "<a x=\"1\">1</a>").has_value());
    EXPECT_FALSE(soap::elementText("a", "<a>1").has_value());
    EXPECT_EQ(soap::elementText("a", "<a>&amp;</a>"), "&amp;");
}

// ---- the coordinator ----

struct SeedCase {
    const char *uuid;
    quint16 https;
};
class Seed : public testing::TestWithParam<SeedCase> {};
TEST_P(Seed, TheFirstTwoBytesModulo8000) {
    const auto set = Coordinator::seededPortSet(QUuid(GetParam().uuid));
    EXPECT_EQ(set[0], GetParam().https);
    EXPECT_EQ(set[1], GetParam().https + 10000);
    EXPECT_EQ(set[2], GetParam().https + 20000);
}
INSTANTIATE_TEST_SUITE_P(Ids, Seed,
                         testing::Values(SeedCase{"00000000-0000-4000-8000-000000000000", 20000},
                                         SeedCase{"1f400000-0000-4000-8000-000000000000", 20000},
                                         SeedCase{"1f41ffff-0000-4000-8000-000000000000", 20001},
                                         SeedCase{"ffff0000-0000-4000-8000-000000000000", 21535}));

TEST_F(UPnP, MapsTheHostSetAndReusesItUntilTwentyMinutesPass) {
    Started<Coordinator::Result> first(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    EXPECT_EQ(first.get(), (Coordinator::Result{"127.0.0.2", "127.0.0.1", 20001, 30001, 40001, true}));
    const auto entries = router.entries();
    ASSERT_EQ(entries.size(), 3u);
    for (const auto &e : entries) EXPECT_EQ(e.description, kDescription);
    EXPECT_EQ(entries[2].protocol, "UDP");
    EXPECT_EQ(entries[2].lease, 3600u);

    clock.advance(1190s);  // with the search window: 1192.5 s after the set was mapped
    Started<Coordinator::Result> second(coordinator.refreshMappings({}, kHost));
    passWindows(1);  // the service cache has expired; the set is only verified
    EXPECT_FALSE(second.get().refreshedRoutes);
    EXPECT_EQ(count("AddPortMapping"), 3);

    clock.advance(10s);  // the service found 10 s ago is still used
    EXPECT_TRUE(Started<Coordinator::Result>(coordinator.refreshMappings({}, kHost)).get().refreshedRoutes);
    EXPECT_EQ(count("AddPortMapping"), 6);
}

TEST_F(UPnP, AMissingEntryOrAResetMapsTheSetAgain) {
    Started<Coordinator::Result> first(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    (void)first.get();
    router.removeEntry(40001, "UDP");
    EXPECT_TRUE(Started<Coordinator::Result>(coordinator.refreshMappings({}, kHost)).get().refreshedRoutes);
    EXPECT_EQ(router.entries().size(), 3u);

    Started<void>(coordinator.resetMappings({})).get();
    Started<Coordinator::Result> afterReset(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    EXPECT_TRUE(afterReset.get().refreshedRoutes);
}

TEST_F(UPnP, CandidatesOwnedByOtherMacsAreSkippedAndOurPartsDeleted) {
    foreign(30001, "TCP", 30001);  // candidate 1: its HTTPS port gets mapped first, then released
    foreign(20002, "TCP", 8443);   // candidate 2
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    EXPECT_EQ(task.get().httpsPort, 20003);
    std::vector<quint16> ours;
    for (const auto &e : router.entries()) {
        if (e.description == kDescription) ours.push_back(e.externalPort);
    }
    EXPECT_EQ(ours, (std::vector<quint16>{20003, 30003, 40003}));
}

// The protocols take the host's own entries over from each other, as a router that serves all
// three on one table lets them, and UPnP leaves them marked as this host's.
TEST_F(UPnP, TheFallbackAndUPnPTakeTheHostsEntriesOverFromEachOther) {
    Started<Coordinator::Result> upnpRoute(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    (void)upnpRoute.get();

    router.upnp.scripted["GetExternalIPAddress"].push_back(FakeRouter::fault(501, "ActionFailed"));
    EXPECT_EQ(Started<Coordinator::Result>(coordinator.refreshMappings({}, kHost)).get(),
              (Coordinator::Result{"127.0.0.2", "127.0.0.1", 20001, 30001, 40001, true}));
    EXPECT_TRUE(coordinator.usesGatewayProtocolFallback());
    ASSERT_EQ(router.entries().size(), 3u);
    EXPECT_TRUE(router.entries()[0].description.startsWith("PCP MAP "));

    router.gateway.silent = true;
    clock.advance(1800s);
    const auto sent = gatewayDatagrams();
    const auto searched = searches();
    Started<Coordinator::Result> back(coordinator.refreshMappings({}, kHost));
    for (const auto &[attempt, timeout] : {std::pair{1u, 250ms}, std::pair{2u, 500ms}, std::pair{3u, 1000ms}}) {
        waitForGatewayDatagrams(sent + attempt);
        clock.advance(timeout);  // the renewal goes unanswered
    }
    waitForSearches(searched + 7);
    clock.advance(2500ms);
    EXPECT_EQ(back.get(), (Coordinator::Result{"127.0.0.2", "127.0.0.1", 20001, 30001, 40001, true}));
    EXPECT_FALSE(coordinator.usesGatewayProtocolFallback());
    ASSERT_EQ(router.entries().size(), 3u);
    for (const auto &e : router.entries()) EXPECT_EQ(e.description, kDescription) << e.externalPort;
}

// Routers with one family of mapping protocols switched off.
FakeRouter::Options withoutUPnP() {
    FakeRouter::Options options;
    options.upnp = false;
    return options;
}
FakeRouter::Options withoutGatewayProtocols() {
    FakeRouter::Options options;
    options.pcp = options.natPMP = false;
    return options;
}
class UPnPCandidates : public UPnP {
protected:
    UPnPCandidates() : UPnP(withoutGatewayProtocols()) {}
};
class UPnPFallback : public UPnP {
protected:
    UPnPFallback() : UPnP(withoutUPnP()) {}
};
class UPnPNoGateway : public UPnP {
protected:
    UPnPNoGateway() : UPnP(withoutUPnP()) {}
};

TEST_F(UPnPCandidates, AfterTheLastCandidateBothReasonsAreShown) {
    for (int k = 1; k <= 256; ++k) foreign(static_cast<quint16>(20000 + k), "TCP", 8443);
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    passGatewaySilence(task);
    EXPECT_EQ(errorText<Error>(task),
              "Automatic router mapping is unavailable. UPnP: The router rejected Tolvan Remote's automatic mapping "
              "request: no distinct Host port set is available PCP/NAT-PMP: The active network does not support PCP "
              "or NAT-PMP. Tolvan Remote is switching to a direct ICE/STUN connection.");
}

// What the router said of its public address is known after a refresh that mapped nothing: UPnP's
// GetExternalIPAddress before its mappings failed, or NAT-PMP's address answer before its own.
TEST_F(UPnPCandidates, ARefreshThatMapsNothingKeepsTheAddressTheRouterNamed) {
    for (int k = 1; k <= 256; ++k) foreign(static_cast<quint16>(20000 + k), "TCP", 8443);
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    passGatewaySilence(task);
    ASSERT_TRUE(task.error());
    EXPECT_EQ(coordinator.knownPublicIPv4(), QStringLiteral("127.0.0.2"));
}

class UPnPNatPmpOnly : public UPnP {
protected:
    UPnPNatPmpOnly() : UPnP([] {
        auto options = withoutUPnP();
        options.pcp = false;
        return options;
    }()) {}
};

TEST_F(UPnPNatPmpOnly, ANatPmpRouterThatRefusesTheMappingsHasNamedItsAddress) {
    // It answers its public address and refuses every mapping (NOT_AUTHORIZED).
    router.gateway.rewrite = [](const QByteArray &request) -> std::optional<QByteArray> {
        if (request.size() < 2 || request[0] != 0 || request[1] == 0) return std::nullopt;
        QByteArray refusal(16, '\0');
        refusal[1] = static_cast<char>(128 + request[1]);
        refusal[3] = 2;
        return refusal;
    };
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    passWindows(3);
    passGatewaySilence(task);
    ASSERT_TRUE(task.error());
    EXPECT_EQ(coordinator.knownPublicIPv4(), QStringLiteral("127.0.0.2"));
}

TEST_F(UPnPNoGateway, ARouterThatAnswersNothingNamesNoAddress) {
    router.gateway.silent = true;
    Started<Coordinator::Result> task(coordinator.refreshMappings({}, kHost));
    passWindows(3);
    passGatewaySilence(task);
    ASSERT_TRUE(task.error());
    EXPECT_EQ(coordinator.knownPublicIPv4(), std::nullopt);
}

TEST_F(UPnPFallback, WithoutUPnPTheFallbackRoutesAndStaysInUse) {
    Started<Coordinator::Result> first(coordinator.refreshMappings({}, kHost));
    passWindows(3);
    EXPECT_EQ(first.get(), (Coordinator::Result{"127.0.0.2", "127.0.0.1", 20001, 30001, 40001, true}));
    EXPECT_TRUE(coordinator.usesGatewayProtocolFallback());
    const auto before = searches();
    EXPECT_FALSE(Started<Coordinator::Result>(coordinator.refreshMappings({}, kHost)).get().refreshedRoutes);
    Started<void>(coordinator.mapCertificatePort({}, kHost)).get();
    EXPECT_EQ(searches(), before);  // no UPnP traffic while the fallback works
    Started<void>(coordinator.removeLegacyHTTPSMapping({}, kHost)).get();
    Started<void>(coordinator.releaseCertificatePort({}, kHost)).get();
    EXPECT_EQ(router.entries().size(), 3u);
    EXPECT_EQ(searches(), before);
}

TEST_F(UPnP, CertificatePortOfAnotherDeviceIsOwnedAndOurOwnIsReleased) {
    foreign(80, "TCP", 80);
    Started<void> owned(coordinator.mapCertificatePort({}, kHost));
    passWindows(1);
    EXPECT_EQ(errorText<Error>(owned),
              "Another Tolvan Remote Mac is using port 80/TCP. Retrying with a different Host route.");
    router.removeEntry(80, "TCP");
    Started<void>(coordinator.mapCertificatePort({}, kHost)).get();
    ASSERT_EQ(router.entries().size(), 1u);
    EXPECT_EQ(router.entries()[0].lease, 180u);
    foreign(7881, "TCP", 7881);
    router.addEntry({443, "TCP", "127.0.0.1", 8443, kDescription, "1", 0, {}, std::nullopt});
    Started<void>(coordinator.removeLegacyHTTPSMapping({}, kHost)).get();
    Started<void>(coordinator.releaseCertificatePort({}, kHost)).get();
    ASSERT_EQ(router.entries().size(), 1u);  // only the other device's legacy entry is left
    EXPECT_EQ(router.entries()[0].externalPort, 7881);
}

// The end of the application deletes what this host mapped, port 80 included, as the host device
// it mapped for (which a signed-out host no longer knows), and leaves the entries of others;
// without a mapping it sends nothing.
TEST_F(UPnP, ReleasingTheHostsMappingsLeavesOnlyOthersEntries) {
    Started<void>(coordinator.releaseHostMappings({})).get();
    EXPECT_EQ(searches(), 0u) << "nothing was mapped, so nothing is asked";
    Started<Coordinator::Result> route(coordinator.refreshMappings({}, kHost));
    passWindows(1);
    (void)route.get();
    Started<void>(coordinator.mapCertificatePort({}, kHost)).get();
    foreign(7881, "TCP", 7881);
    ASSERT_EQ(router.entries().size(), 5u);
    Started<void>(coordinator.releaseHostMappings({})).get();
    ASSERT_EQ(router.entries().size(), 1u);
    EXPECT_EQ(router.entries()[0].externalPort, 7881);
    // A later refresh maps the set anew rather than trusting what was released.
    EXPECT_TRUE(Started<Coordinator::Result>(coordinator.refreshMappings({}, kHost)).get().refreshedRoutes);
    EXPECT_EQ(router.entries().size(), 4u);
}

TEST_F(UPnPFallback, ReleasingTheHostsMappingsDeletesTheLeases) {
    Started<Coordinator::Result> first(coordinator.refreshMappings({}, kHost));
    passWindows(3);
    (void)first.get();
    Started<void>(coordinator.mapCertificatePort({}, kHost)).get();
    ASSERT_EQ(router.entries().size(), 4u);
    Started<void>(coordinator.releaseHostMappings({})).get();
    EXPECT_TRUE(router.entries().empty());
    EXPECT_FALSE(coordinator.usesGatewayProtocolFallback());
}

// Without a UPnP service to ask, the clean-ups search for one, give up without an error and
// touch nothing: the gateway protocols are not in use, so they are not asked either.
TEST_F(UPnPNoGateway, ReleaseAndLegacyRemovalReturnAfterDiscoveryFails) {
    router.addEntry({80, "TCP", "127.0.0.1", 8081, kDescription, "1", 0, {}, std::nullopt});
    router.addEntry({443, "TCP", "127.0.0.1", 8443, kDescription, "1", 0, {}, std::nullopt});
    Started<void> release(coordinator.releaseCertificatePort({}, kHost));
    passWindows(3);
    EXPECT_NO_THROW(release.get());
    EXPECT_EQ(searches(), 21u);
    Started<void> legacy(coordinator.removeLegacyHTTPSMapping({}, kHost));
    passWindows(3);
    EXPECT_NO_THROW(legacy.get());
    EXPECT_EQ(searches(), 42u);

    EXPECT_EQ(gatewayDatagrams(), 0u);
    EXPECT_TRUE(router.httpRequests().empty());
    EXPECT_EQ(router.entries().size(), 2u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(RouterRefusal, TheMachinesRealGatewayIsRefusedWithoutTheSetting) {
    const net::ProcNetRouteGateway table;
    if (!table.defaultGateway()) GTEST_SKIP() << "this machine has no default route";
    async::ManualClock clock;
    http::NetworkHttpClient http(clock);
    const RouterAccess access(RouterSettings{}, table);
    Coordinator coordinator(access, http, clock);
    Started<Coordinator::Result> refresh(coordinator.refreshMappings({}, kHost));
    try {
        std::rethrow_exception(refresh.error());
    } catch (const RouterAccessError &e) {
        EXPECT_EQ(e.address(), *table.defaultGateway());
    }
    EXPECT_THROW(std::rethrow_exception(Started<void>(coordinator.mapCertificatePort({}, kHost)).error()),
                 RouterAccessError);
    Started<void>(coordinator.releaseCertificatePort({}, kHost)).get();  // never fails, sends nothing
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tolvan::hostservices::router

#include "core/ClientEnrollmentRequest.h"
#include "core/ControlPlaneErrorResponse.h"
#include "core/HostConnectionHistory.h"
#include "core/HostEnrollmentRequest.h"
#include "core/HostStatusResponse.h"
#include "core/HostTransferResponse.h"
#include "core/LiveKitRouteRequest.h"
#include "core/MacPairRequest.h"
#include "core/OnlineHost.h"
#include "core/PairedMac.h"
#include "core/SessionConnection.h"
#include "core/SessionEndResponse.h"
#include "core/SessionRequest.h"

#include "DecodeFailure.h"
#include "RoundTripCase.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using namespace roundtrip;
using Kind = DecodingError::Kind;

const Uuid kHost = *Uuid::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
const Uuid kClient = *Uuid::parse("7C9E6679-7425-40DE-944B-E07FC1F90AE7");
const Uuid kSession = *Uuid::parse("A8098C1A-F86E-11DA-BD1A-00112444BE1E");
const Uuid kPairing = *Uuid::parse("16FD2706-8BAF-433B-82EB-8C7FADA847DA");
const ServiceDate kSeen = *ServiceDate::parse("2026-12-19T03:38:18Z");

SessionConnection minimalConnection() {
    return {kSession, "wss://media.example/rtc", "token", {}, {}, {}, {}};
}

PairedMac pairedMac() {
    return {kPairing, kHost, "Studio", kSeen, true, "accepted"};
}

TEST(ControlPlaneRecords, WriteAndReadTheirJsonForm) {
    expectRoundTrips({
        writesAndReads("HostEnrollmentRequest", HostEnrollmentRequest{"Studio"}, R"({"displayName":"Studio"})"),
        writesAndReads("HostEnrollmentRequestEmptyName", HostEnrollmentRequest{""}, R"({"displayName":""})"),
        writesAndReads("HostEnrollmentResponse", HostEnrollmentResponse{kHost, "secret"},
                       R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","credential":"secret"})"),
        writesAndReads("ClientEnrollmentRequest", ClientEnrollmentRequest{"Phone"}, R"({"displayName":"Phone"})"),
        writesAndReads("ClientEnrollmentResponse", ClientEnrollmentResponse{kClient, "c"},
                       R"({"clientDeviceId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","credential":"c"})"),
        writesAndReads("HostTransferResponse", HostTransferResponse{"pending", "user-1"},
                       R"({"status":"pending","previousOwnerId":"user-1"})"),
        writesAndReads("SessionRequest", SessionRequest{kHost},
                       R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E"})"),
        writesOnly("PairedSessionRequest", PairedSessionRequest{kHost, "grant"},
                   R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","pairGrant":"grant"})"),
        writesAndReads("SessionConnectionMinimal", minimalConnection(),
                       R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"wss://media.example/rtc",)"
                       R"("accessToken":"token"})"),
        writesAndReads(
            "SessionConnectionFull",
            SessionConnection{kSession, "wss://m", "t", kClient, std::string("Phone"), std::string("sc"),
                              RequestRoute::direct},
            R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"wss://m","accessToken":"t",)"
            R"("clientDeviceId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","clientDisplayName":"Phone",)"
            R"("sessionCredential":"sc","requestRoute":"direct"})"),
        writesAndReads("SessionConnectionPublicRoute",
                       SessionConnection{kSession, "wss://m", "t", {}, {}, {}, RequestRoute::publicRoute},
                       R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"wss://m",)"
                       R"("accessToken":"t","requestRoute":"public"})"),
        writesAndReads("SessionEndResponse", SessionEndResponse{kSession, "ended"},
                       R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","state":"ended"})"),
        writesAndReads("HostStatusResponseEmpty", HostStatusResponse{}, "{}"),
        writesAndReads("HostStatusResponseFull",
                       HostStatusResponse{minimalConnection(), std::string("123456"), std::vector{pairedMac()},
                                          std::vector{kSession}},
                       R"({"pendingSession":{"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E",)"
                       R"("liveKitURL":"wss://media.example/rtc","accessToken":"token"},"pairCode":"123456",)"
                       R"("pairedMacs":[{"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA",)"
                       R"("hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"Studio",)"
                       R"("lastSeenAt":"2026-12-19T03:38:18Z","isOnline":true,"state":"accepted"}],)"
                       R"("authorizedSessionIds":["A8098C1A-F86E-11DA-BD1A-00112444BE1E"]})"),
        writesAndReads("HostStatusResponseEmptyLists",
                       HostStatusResponse{{}, {}, std::vector<PairedMac>{}, std::vector<Uuid>{}},
                       R"({"pairedMacs":[],"authorizedSessionIds":[]})"),
        writesAndReads("OnlineHostMinimal", OnlineHost{kHost, "Studio", kSeen, {}, {}},
                       R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"Studio",)"
                       R"("lastSeenAt":"2026-12-19T03:38:18Z"})"),
        writesAndReads(
            "OnlineHostFull", OnlineHost{kHost, "Studio", kSeen, Url::parse("https://studio.example:8443"), false},
            R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"Studio",)"
            R"("lastSeenAt":"2026-12-19T03:38:18Z","endpoint":"https://studio.example:8443","isBusy":false})"),
        writesAndReads("OnlineHostsResponseEmpty", OnlineHostsResponse{}, R"({"hosts":[]})"),
        writesOnly("MacPairRequest", MacPairRequest{"AB12"}, R"({"code":"AB12"})"),
        writesAndReads("LiveKitRouteRequest", LiveKitRouteRequest{kHost, "203.0.113.7", "192.168.1.20"},
                       R"({"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","publicIPv4":"203.0.113.7",)"
                       R"("privateIPv4":"192.168.1.20"})"),
        writesAndReads("LiveKitRouteResponse", LiveKitRouteResponse{true}, R"({"restarted":true})"),
        writesAndReads("ControlPlaneErrorResponse", ControlPlaneErrorResponse{"no such host"},
                       R"({"reason":"no such host"})"),
        writesAndReads("HistoryEntry",
                       HostConnectionHistory::Entry{std::numeric_limits<std::int64_t>::max(), kSession, kClient,
                                                    "Phone", std::numeric_limits<std::int64_t>::min()},
                       R"({"cursor":9223372036854775807,"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E",)"
                       R"("deviceId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","displayName":"Phone",)"
                       R"("createdAtMs":-9223372036854775808})"),
    });
}

TEST(ControlPlaneRecords, ReadingFailsOnAnyMissingNullOrMalformedField) {
    expectFailures<SessionConnection>({
        {R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"x"})", Kind::KeyNotFound, "accessToken"},
        {R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"x","accessToken":null})",
         Kind::ValueNotFound, "accessToken"},
        {R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"x","accessToken":"t","clientDeviceId":"x"})",
         Kind::DataCorrupted, "clientDeviceId"},
        {R"({"sessionId":"A8098C1A","liveKitURL":"x","accessToken":"t"})", Kind::DataCorrupted, "sessionId"},
        {R"({"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E","liveKitURL":"x","accessToken":"t","requestRoute":"Direct"})",
         Kind::DataCorrupted, "requestRoute"},
        {R"([])", Kind::TypeMismatch, ""},
    });
    expectFailures<OnlineHostsResponse>({
        {"{}", Kind::KeyNotFound, "hosts"},
        {R"({"hosts":{}})", Kind::TypeMismatch, "hosts"},
        {R"({"hosts":[null]})", Kind::ValueNotFound, "hosts[0]"},
        {R"({"hosts":[{"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"a",)"
         R"("lastSeenAt":"2026-12-19T03:38:18"}]})",
         Kind::DataCorrupted, "hosts[0].lastSeenAt"},
        {R"({"hosts":[{"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"a",)"
         R"("lastSeenAt":"2026-12-19T03:38:18Z","endpoint":"not a url"}]})",
         Kind::DataCorrupted, "hosts[0].endpoint"},
        {R"({"hosts":[{"hostDeviceId":"0F8FAD5B-D9CB-469F-A165-70867728950E","displayName":"a",)"
         R"("lastSeenAt":"2026-12-19T03:38:18Z","isBusy":"no"}]})",
         Kind::TypeMismatch, "hosts[0].isBusy"},
    });
    expectFailures<HostStatusResponse>({
        {R"({"authorizedSessionIds":["A8098C1A-F86E-11DA-BD1A-00112444BE1E","nope"]})", Kind::DataCorrupted,
         "authorizedSessionIds[1]"},
        {R"({"pendingSession":{}})", Kind::KeyNotFound, "pendingSession.sessionId"},
        {R"({"pairedMacs":[{"id":"16FD2706-8BAF-433B-82EB-8C7FADA847DA"}]})", Kind::KeyNotFound,
         "pairedMacs[0].hostDeviceId"},
    });
    expectFailures<HostConnectionHistory>({
        {R"({"nextCursor":1})", Kind::KeyNotFound, "sessions"},
        {R"({"sessions":[],"nextCursor":9223372036854775808})", Kind::DataCorrupted, "nextCursor"},
        {R"({"sessions":[],"nextCursor":1.5})", Kind::DataCorrupted, "nextCursor"},
    });
    expectFailures<ControlPlaneErrorResponse>({{R"({"message":"x"})", Kind::KeyNotFound, "reason"}});
    expectFailures<LiveKitRouteResponse>({{R"({"restarted":1})", Kind::TypeMismatch, "restarted"}});
}

TEST(ControlPlaneRecords, AbsentNullAndEmptyListsStayApart) {
    const auto empty = decodeText<HostStatusResponse>("{}");
    EXPECT_FALSE(empty.pendingSession || empty.pairCode || empty.pairedMacs || empty.authorizedSessionIds);

    EXPECT_EQ(decodeText<HostStatusResponse>(R"({"authorizedSessionIds":null})").authorizedSessionIds, std::nullopt);
    const auto emptyList = decodeText<HostStatusResponse>(R"({"authorizedSessionIds":[]})").authorizedSessionIds;
    ASSERT_TRUE(emptyList.has_value());
    EXPECT_TRUE(emptyList->empty());

    const auto connection = decodeText<SessionConnection>(
        R"({"sessionId":"a8098c1a-f86e-11da-bd1a-00112444be1e","liveKitURL":"u","accessToken":"t",)"
        R"("clientDeviceId":null,"clientDisplayName":null,"future":[1,2]})");
    EXPECT_EQ(connection.sessionId, kSession);  // lower-case text reads as the same UUID
    EXPECT_EQ(connection.clientDeviceId, std::nullopt);
    EXPECT_EQ(connection.clientDisplayName, std::nullopt);
    EXPECT_EQ(connection.toJson().size(), 3u);

    EXPECT_EQ(decodeText<ControlPlaneErrorResponse>(R"({"reason":"gone","code":404})").reason, "gone");
}

TEST(ControlPlaneRecords, HistoryReadsPagesAndTheWholeCursorRange) {
    const auto last = decodeText<HostConnectionHistory>(R"({"sessions":[]})");
    EXPECT_TRUE(last.sessions.empty());
    EXPECT_EQ(last.nextCursor, std::nullopt);

    const auto page = decodeText<HostConnectionHistory>(
        R"({"sessions":[{"cursor":9223372036854775807,"sessionId":"A8098C1A-F86E-11DA-BD1A-00112444BE1E",)"
        R"("deviceId":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","displayName":"Phone","createdAtMs":-9223372036854775808}],)"
        R"("nextCursor":9223372036854775807})");
    ASSERT_EQ(page.sessions.size(), 1u);
    const auto &entry = page.sessions[0];
    EXPECT_EQ(entry.cursor, std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(entry.sessionId, kSession);
    EXPECT_EQ(entry.deviceId, kClient);
    EXPECT_EQ(entry.displayName, "Phone");
    EXPECT_EQ(entry.createdAtMs, std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(page.nextCursor, std::numeric_limits<std::int64_t>::max());
}

struct EqualityCase {
    const char *name;
    OnlineHost a;
    OnlineHost b;
    bool equal;
};

TEST(ControlPlaneRecords, OnlineHostEquality) {
    const OnlineHost base{kHost, "Caf\u00e9", kSeen, Url::parse("https://a.example"), true};
    auto with = [&](auto change) {
        OnlineHost h = base;
        change(h);
        return h;
    };
    const EqualityCase cases[] = {
        {"Same", base, base, true},
        {"DecomposedName", base, with([](OnlineHost &h) { h.displayName = "Cafe\u0301"; }), true},
        {"OtherName", base, with([](OnlineHost &h) { h.displayName = "Cafe"; }), false},
        {"OtherHost", base, with([](OnlineHost &h) { h.hostDeviceId = kClient; }), false},
        {"FractionalSecond", base,
         with([](OnlineHost &h) { h.lastSeenAt = *ServiceDate::parse("2026-12-19T03:38:18.001Z"); }), false},
        {"SameInstantOtherZone", base,
         with([](OnlineHost &h) { h.lastSeenAt = *ServiceDate::parse("2026-12-19T04:38:18+01:00"); }), true},
        {"NoEndpoint", base, with([](OnlineHost &h) { h.endpoint.reset(); }), false},
        {"OtherEndpointText", base, with([](OnlineHost &h) { h.endpoint = Url::parse("https://a.example/"); }), false},
        {"BusyNoneVersusFalse", with([](OnlineHost &h) { h.isBusy.reset(); }),
         with([](OnlineHost &h) { h.isBusy = false; }), false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        EXPECT_EQ(c.b == c.a, c.equal) << c.name;
    }
    EXPECT_EQ(base.id(), kHost);
}

TEST(ControlPlaneRecords, PairedMacEqualityAndItsHost) {
    const PairedMac mac = pairedMac();
    EXPECT_EQ(mac, pairedMac());
    auto with = [&](auto change) {
        PairedMac m = mac;
        change(m);
        return m;
    };
    EXPECT_NE(mac, with([](PairedMac &m) { m.id = kSession; }));
    EXPECT_NE(mac, with([](PairedMac &m) { m.isOnline = false; }));
    EXPECT_NE(mac, with([](PairedMac &m) { m.state = "incoming"; }));
    EXPECT_EQ(with([](PairedMac &m) { m.state = "\u00e9"; }), with([](PairedMac &m) { m.state = "e\u0301"; }));

    const OnlineHost host = mac.onlineHost();
    EXPECT_EQ(host, (OnlineHost{kHost, "Studio", kSeen, std::nullopt, std::nullopt}));
    EXPECT_EQ(host.id(), kHost);
    EXPECT_NE(host.id(), mac.id);
}

}  // namespace
}  // namespace tolvan::protocol

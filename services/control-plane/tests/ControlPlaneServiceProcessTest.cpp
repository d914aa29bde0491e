// The control plane as its clients meet it: a real process on loopback, driven over HTTP.
#include "core/Base64Url.h"
#include "core/DirectTunnelSource.h"
#include "support/ControlPlaneFixture.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>

namespace tolvan::controlplane::testing {
namespace {

using nlohmann::json;

// The claims of an HS256 media token after checking its signature with the media secret.
json mediaClaims(const std::string &token, const std::string &secret) {
    // The signature covers everything before the last dot: for "h.p.s" the input is "h.p" and the
    // expected signature is "s".
    const auto lastDot = token.rfind('.');
    const std::string input = token.substr(0, lastDot);
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // HMAC writes the digest into mac and its size into length, 32 bytes for SHA-256; the buffer
    // has room for the largest digest OpenSSL offers.
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char *>(input.data()), input.size(), mac, &length);
    // The computed digest is encoded and compared as text, so the token's signature never has to
    // be decoded. A mismatch returns a null json value, which callers test with is_null().
    if (protocol::base64UrlEncode(std::string_view(reinterpret_cast<char *>(mac), length)) != token.substr(lastDot + 1)) return {};
    const auto firstDot = token.find('.');
    const auto header = json::parse(*protocol::base64UrlDecode(token.substr(0, firstDot)));
    // A header without "alg" falls back to an empty string and is refused like any other
    // algorithm, instead of raising an exception.
    if (header.value("alg", "") != "HS256") return {};
    // Takes the part between the two dots. For "ab.cde.f" the dots are at 2 and 6, so substr(3, 3)
    // gives "cde".
    return json::parse(*protocol::base64UrlDecode(token.substr(firstDot + 1, lastDot - firstDot - 1)));
}

// The cast to unsigned char is needed because std::tolower has undefined behaviour for negative
// values other than EOF.
std::string lower(std::string s) {
    for (auto &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// A pairing grant by `identity` for the account `sub` and the host `forHost`, from now for
// `expiresIn` seconds (already expired when negative).
std::string pairGrant(const TestIdentity &identity, const std::string &sub, const std::string &forHost,
                      std::int64_t expiresIn, const std::string &audience = "tolvan-remote-pair-grant") {
    // The time is read once so that the three time claims agree. With expiresIn 300 the grant ends
    // five minutes from now; with -120 it ended two minutes ago, although it is correctly signed.
    const auto now = TestIdentity::now();
    return identity.sign({{"iss", TOLVAN_IDENTITY_ISSUER}, {"aud", audience}, {"sub", sub}, {"host", forHost},
                          {"iat", now}, {"nbf", now}, {"exp", now + expiresIn}},
                         identity.header());
}

using ControlPlaneProcess = ControlPlaneFixture;

// Goes through m_http directly with no headers at all, so neither an account token nor a device
// credential is sent.
TEST_F(ControlPlaneProcess, AnswersHealthWithoutCredentials) {
    const auto reply = m_http->request("GET", "/tolvan-remote/health");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices WHERE kind='host'"), 0);
}

// Follows one session through its whole life. The steps build on each other: the host must be seen
// before a session is granted, the session must be granted before it can be claimed, and the
// history is read once it has ended.
TEST_F(ControlPlaneProcess, SessionIsRequestedClaimedOnceAndEnded) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice", "Alice's iPad");
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", host.credential).status, 200);
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", client.credential).status, 200);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices WHERE kind='host'"), 1);

    // The host has not polled yet, so it is offline.
    auto refused = requestSession(client, host, "alice");
    EXPECT_EQ(refused.status, 409);
    EXPECT_EQ(refused.reason(), "This Mac is offline.");

    // This poll is what brings the Mac online; the same request that was refused with 409 above
    // succeeds after it.
    ASSERT_EQ(status(host, "alice", false).status, 200);
    const auto granted = requestSession(client, host, "alice");
    ASSERT_EQ(granted.status, 200) << granted.body;
    const auto session = granted.json();
    EXPECT_EQ(session["clientDeviceId"], client.id);
    EXPECT_EQ(session["clientDisplayName"], "Alice's iPad");
    EXPECT_FALSE(session.value("sessionCredential", "").empty());
    const auto controllerClaims = mediaClaims(session["accessToken"], kMediaSecret);
    // Fatal on purpose: a null value here means that the signature or the algorithm did not match,
    // and indexing a null constant json would throw in the checks below.
    ASSERT_FALSE(controllerClaims.is_null()) << "the access token is not signed with the media secret";
    EXPECT_EQ(controllerClaims["iss"], kMediaKey);
    // The subject is "client-" followed by the device id in lower case, so the id from enrolment
    // is lowered before comparing.
    EXPECT_EQ(controllerClaims["sub"], "client-" + lower(client.id));
    EXPECT_TRUE(controllerClaims["video"]["roomJoin"]);
    EXPECT_GT(controllerClaims["exp"].get<std::int64_t>(), TestIdentity::now());

    // A status without the claim flag shows the pending session and leaves it pending.
    EXPECT_EQ(status(host, "alice", false).json()["pendingSession"]["sessionId"], session["sessionId"]);
    const auto claimed = status(host, "alice", true).json();
    ASSERT_TRUE(claimed.contains("pendingSession")) << claimed.dump();
    EXPECT_EQ(claimed["pendingSession"]["sessionId"], session["sessionId"]);
    EXPECT_EQ(claimed["pendingSession"]["clientDeviceId"], client.id);
    // The session credential lets the controller end the session, and it is not passed on to the
    // host.
    EXPECT_FALSE(claimed["pendingSession"].contains("sessionCredential"));
    const auto hostClaims = mediaClaims(claimed["pendingSession"]["accessToken"], kMediaSecret);
    // Both sides must be given the same room, or they would hold valid tokens and never meet.
    EXPECT_EQ(hostClaims["video"]["room"], controllerClaims["video"]["room"]);
    EXPECT_EQ(hostClaims["sub"], "host-" + lower(host.id));
    EXPECT_TRUE(hostClaims["video"]["canPublish"]);

    // Claiming moves the session out of "pendingSession", but its id stays in
    // "authorizedSessionIds" for as long as the session lasts.
    const auto again = status(host, "alice", true).json();
    EXPECT_FALSE(again.contains("pendingSession")) << "a session is handed over once";
    EXPECT_EQ(again["authorizedSessionIds"], json::array({session["sessionId"]}));

    const auto hosts = call("GET", "/tolvan-remote/hosts", "alice").json();
    ASSERT_EQ(hosts["hosts"].size(), 1u);
    EXPECT_EQ(hosts["hosts"][0]["hostDeviceId"], host.id);
    EXPECT_EQ(hosts["hosts"][0]["displayName"], "Studio Mac");
    EXPECT_EQ(hosts["hosts"][0]["isBusy"], true);
    EXPECT_TRUE(hosts["hosts"][0]["lastSeenAt"].get<std::string>().ends_with("Z"));

    // A second device of the same account is still turned away: the refusal depends on which
    // installation holds the session, not on who owns it.
    const auto other = enrollClient("alice", "Alice's iPhone");
    const auto busy = requestSession(other, host, "alice");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(busy.reason(), "This Mac is busy with another device.");

    const std::string sessionPath = "/tolvan-remote/sessions/" + session["sessionId"].get<std::string>();
    const auto ended = call("DELETE", sessionPath, "alice", session["sessionCredential"].get<std::string>());
    ASSERT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(ended.json()["sessionId"], session["sessionId"]);
    // Ending the session again gives 409, not 404: the service still knows the session but it is
    // already over.
    EXPECT_EQ(call("DELETE", sessionPath, "alice", session["sessionCredential"].get<std::string>()).status, 409);
    EXPECT_EQ(status(host, "alice", true).json()["authorizedSessionIds"], json::array());
    EXPECT_EQ(call("GET", "/tolvan-remote/hosts", "alice").json()["hosts"][0]["isBusy"], false);

    // The last path segment is the cursor, and 0 reads the history from its beginning.
    const auto history = call("GET", "/tolvan-remote/hosts/" + host.id + "/connection-history/0", "alice", host.credential);
    ASSERT_EQ(history.status, 200) << history.body;
    const auto entries = history.json()["sessions"];
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["sessionId"], session["sessionId"]);
    EXPECT_EQ(entries[0]["deviceId"], client.id);
    EXPECT_EQ(entries[0]["displayName"], "Alice's iPad");
    EXPECT_FALSE(history.json().contains("nextCursor"));
    // Passing the cursor of the only entry asks for what comes after it, so the answer is an empty
    // list.
    const auto after = call("GET", "/tolvan-remote/hosts/" + host.id + "/connection-history/" +
                                       std::to_string(entries[0]["cursor"].get<std::int64_t>()),
                            "alice", host.credential);
    EXPECT_EQ(after.json()["sessions"], json::array());
}

// The same installation asks twice without ending the first session. Unlike another device, it is
// not told that the Mac is busy: the second request is granted, and the host's list then holds the
// second id alone.
TEST_F(ControlPlaneProcess, ControllerReconnectingReplacesItsOwnSession) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    status(host, "alice", false);
    const auto first = requestSession(client, host, "alice").json();
    const auto second = requestSession(client, host, "alice");
    ASSERT_EQ(second.status, 200) << second.body;
    EXPECT_EQ(status(host, "alice", true).json()["authorizedSessionIds"], json::array({second.json()["sessionId"]}));
}

TEST_F(ControlPlaneProcess, HostEndsItsSessionAndSignsOut) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    status(host, "alice", false);
    const auto session = requestSession(client, host, "alice").json();
    status(host, "alice", true);
    // A session can also be ended with the credential of the host that takes part in it, not only
    // with the session's own credential.
    EXPECT_EQ(call("DELETE", "/tolvan-remote/sessions/" + session["sessionId"].get<std::string>(), "alice",
                   host.credential).status, 200);

    // The sign-out notice carries the host's credential alone and a lower-case id.
    const std::string signedOut = "/tolvan-remote/internal/hosts/" + lower(host.id) + "/signed-out";
    // An empty user name means that no account token is sent, so the host credential has to be
    // enough here.
    EXPECT_EQ(call("POST", signedOut, "", host.credential).status, 200);
    EXPECT_EQ(call("GET", "/tolvan-remote/hosts", "alice").json()["hosts"], json::array());
    // Signing out takes effect at once: the host needs a new status poll before a controller can
    // reach it again.
    EXPECT_EQ(requestSession(client, host, "alice").reason(), "This Mac is offline.");
}

// Separates three refusals: no credential gives 401, while a controller's credential, or a real
// host credential used on another host's path, gives 403.
TEST_F(ControlPlaneProcess, InternalPathsNeedTheHostsOwnCredential) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    const std::string signedOut = "/tolvan-remote/internal/hosts/" + host.id + "/signed-out";
    EXPECT_EQ(call("POST", signedOut, "").status, 401) << "loopback alone admits nothing";
    EXPECT_EQ(call("POST", signedOut, "alice", client.credential).status, 403);
    // Enrols a second Mac of the same account and uses the first one's credential on its path,
    // which shows that sharing an owner is not enough.
    EXPECT_EQ(call("POST", "/tolvan-remote/internal/hosts/" + enrollHost("alice", "Other").id + "/signed-out", "",
                   host.credential).status, 403);

    // The same body is sent twice, first with the controller's credential and then with the
    // host's, so the different answers come from the credential alone.
    const json route{{"hostDeviceId", host.id}, {"publicIPv4", "203.0.113.7"}, {"privateIPv4", "192.168.1.20"}};
    EXPECT_EQ(call("POST", "/tolvan-remote/internal/livekit/route", "alice", client.credential, route.dump()).status, 403);
    const auto applied = call("POST", "/tolvan-remote/internal/livekit/route", "alice", host.credential, route.dump());
    ASSERT_EQ(applied.status, 200) << applied.body;
    // Compares the whole body, so an additional field in the answer would fail the test as well.
    EXPECT_EQ(applied.json(), json({{"restarted", false}}));
}

// One spelling of the sign-out path; the name becomes the suffix of the test.
struct RawPathCase {
    const char *name;
    std::string path;  // "{id}" stands for the host's id
};
// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the structure.
void PrintTo(const RawPathCase &c, std::ostream *os) { *os << c.name; }
class ControlPlaneRawPath : public ControlPlaneFixture, public ::testing::WithParamInterface<RawPathCase> {};

// Account token and host credential are both genuine, so a 404 can only come from the path. The
// router has to match the path as it was sent.
TEST_P(ControlPlaneRawPath, OtherSpellingsOfARouteAreNotFound) {
    const auto host = enrollHost("alice");
    std::string path = GetParam().path;
    // The placeholder is four characters long and must be present in every case: without it find()
    // returns npos and replace() throws.
    path.replace(path.find("{id}"), 4, host.id);
    const auto reply = call("POST", path, "alice", host.credential);
    EXPECT_EQ(reply.status, 404) << reply.body;
    EXPECT_FALSE(reply.reason().empty());
}

// Each row is a path that a decoding or normalising step could turn into the real route: "%2F"
// stands for a slash, "%61" for the letter a, and "x/.." cancels itself out. If the service
// matched the tidied form, a filter in front of it that compares raw paths could be passed by.
INSTANTIATE_TEST_SUITE_P(Spellings, ControlPlaneRawPath, ::testing::Values(
    RawPathCase{"EncodedSlash", "/tolvan-remote/internal%2Fhosts/{id}/signed-out"},
    RawPathCase{"MatrixParameter", "/tolvan-remote/internal;x=1/hosts/{id}/signed-out"},
    RawPathCase{"SegmentSuffix", "/tolvan-remote/internal/hosts/{id}/signed-out;"},
    RawPathCase{"EncodedLetter", "/tolvan-remote/intern%61l/hosts/{id}/signed-out"},
    RawPathCase{"DotSegment", "/tolvan-remote/x/../internal/hosts/{id}/signed-out"},
    RawPathCase{"DoubleSlash", "/tolvan-remote//internal/hosts/{id}/signed-out"},
    RawPathCase{"TrailingSlash", "/tolvan-remote/internal/hosts/{id}/signed-out/"}),
    [](const auto &info) { return std::string(info.param.name); });

// Bob holds the Mac's credential but alice owns the record. GET on the transfer path only names
// the owner, and POST moves the Mac; that POST still reports alice as the previous owner shows
// that the GET changed nothing.
TEST_F(ControlPlaneProcess, OwnershipConflictIsResolvedByTransfer) {
    const auto host = enrollHost("alice");
    const auto bind = call("POST", "/tolvan-remote/devices/bind", "bob", host.credential);
    EXPECT_EQ(bind.status, 403);
    EXPECT_EQ(bind.reason(), "Device belongs to a different account.");
    EXPECT_EQ(status(host, "bob", false).reason(), "Device belongs to a different account.");

    const std::string transfer = "/tolvan-remote/hosts/" + host.id + "/transfer";
    const auto before = call("GET", transfer, "bob", host.credential);
    ASSERT_EQ(before.status, 200) << before.body;
    EXPECT_EQ(before.json()["previousOwnerId"], "alice");
    const auto moved = call("POST", transfer, "bob", host.credential);
    ASSERT_EQ(moved.status, 200) << moved.body;
    EXPECT_EQ(moved.json()["previousOwnerId"], "alice");

    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "bob", host.credential).status, 200);
    // The credential itself is unchanged by the transfer, so now it is alice who gets the
    // ownership refusal with it.
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", host.credential).status, 403);
    // Alice's controllers no longer reach the Mac.
    const auto aliceClient = enrollClient("alice");
    // Polling as bob brings the Mac online, so that alice's controller is refused with 403 for its
    // account and not with 409 for an offline Mac.
    status(host, "bob", false);
    EXPECT_EQ(requestSession(aliceClient, host, "alice").status, 403);
}

// Tries a wrong key, the right key with one more character, and no key at all. The longer key
// guards against a comparison that stops at the length of the expected one.
TEST_F(ControlPlaneProcess, RecoveryReissuesTheHostCredentialOnlyWithTheRecoveryKey) {
    const auto host = enrollHost("alice");
    const std::string recover = "/tolvan-remote/hosts/recover-installation";
    EXPECT_EQ(call("POST", recover, "alice", {}, {}, {{"X-Host-Recovery-Key", "wrong"}}).status, 403);
    EXPECT_EQ(call("POST", recover, "alice", {}, {}, {{"X-Host-Recovery-Key", std::string(kRecoveryKey) + "0"}}).status,
              403);
    EXPECT_EQ(call("POST", recover, "alice").status, 403);
    // The right key is not enough by itself: the account must also be the one that owns the Mac.
    EXPECT_EQ(call("POST", recover, "bob", {}, {}, {{"X-Host-Recovery-Key", kRecoveryKey}}).reason(),
              "Device belongs to a different account.");

    const auto recovered = call("POST", recover, "alice", {}, {}, {{"X-Host-Recovery-Key", kRecoveryKey}});
    ASSERT_EQ(recovered.status, 200) << recovered.body;
    EXPECT_EQ(recovered.json()["hostDeviceId"], host.id);
    const std::string credential = recovered.json()["credential"];
    EXPECT_NE(credential, host.credential);
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", credential).status, 200);
    // Recovery keeps the device id but replaces the credential, so the old one is unknown from
    // then on and gets 401.
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", host.credential).status, 401);
}

// A request that shows by its headers that it was forwarded from elsewhere; the headers are the
// only mark, since the test itself connects over loopback.
struct OutsideCase {
    const char *name;
    std::string path;
    std::map<std::string, std::string> headers;
};
void PrintTo(const OutsideCase &c, std::ostream *os) { *os << c.name; }
class ControlPlaneFromOutside : public ControlPlaneFixture, public ::testing::WithParamInterface<OutsideCase> {};

// The correct recovery key is added to every case, so a refusal cannot be blamed on a missing or
// wrong key. The row count shows that the refused enrolment stored nothing: the one device is the
// host enrolled at the start.
TEST_P(ControlPlaneFromOutside, IsRefusedEnrolmentAndRecovery) {
    enrollHost("alice");
    auto headers = GetParam().headers;
    headers["X-Host-Recovery-Key"] = kRecoveryKey;
    const auto reply = call("POST", GetParam().path, "alice", {}, R"({"displayName":"Mac"})", headers);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.reason(), "This request is only answered on the Mac itself.");
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), 1);
    // Controllers enrol from anywhere.
    EXPECT_EQ(call("POST", "/tolvan-remote/clients/enroll", "alice", {}, R"({"displayName":"iPad"})", headers).status, 200);
}

// The presence of a mark decides, not its value: an empty one counts, and so does a header name in
// lower case.
INSTANTIATE_TEST_SUITE_P(Marks, ControlPlaneFromOutside, ::testing::Values(
    OutsideCase{"EnrolThroughTheRoute", "/tolvan-remote/hosts/enroll", {{"X-Tolvan-Remote-Forwarded", "public-route"}}},
    OutsideCase{"EnrolWithAnEmptyMark", "/tolvan-remote/hosts/enroll", {{"x-tolvan-remote-forwarded", ""}}},
    OutsideCase{"EnrolForwardedFor", "/tolvan-remote/hosts/enroll", {{"X-Forwarded-For", "203.0.113.9"}}},
    OutsideCase{"EnrolForwarded", "/tolvan-remote/hosts/enroll", {{"Forwarded", "for=203.0.113.9"}}},
    OutsideCase{"RecoverThroughTheRoute", "/tolvan-remote/hosts/recover-installation",
                {{"X-Tolvan-Remote-Forwarded", "public-route"}}}),
    [](const auto &info) { return std::string(info.param.name); });

// The host's end of the direct tunnel connects from its own loopback address; what comes from
// there is a controller's, whatever headers it carries.
TEST_F(ControlPlaneProcess, TunnelledRequestsAreRefusedWhatOnlyTheMacMayAsk) {
    const auto host = enrollHost("alice");
    // The third argument sets the local address the client connects from, so these requests differ
    // from the fixture's own by their source and carry no forwarding header.
    LoopbackHttpClient tunnelled(m_http->port(), false, std::string(protocol::kDirectTunnelSourceAddress));
    // Takes the map by value, so the token is added to a copy that belongs to the table row.
    const auto withToken = [&](std::map<std::string, std::string> headers) {
        headers["X-Account-Token"] = m_identity.token("alice");
        return headers;
    };
    const json route{{"hostDeviceId", host.id}, {"publicIPv4", "203.0.113.7"}, {"privateIPv4", "192.168.1.20"}};
    // Each row carries the token or credential that its route would normally accept, so the source
    // address is what remains to explain a 403. The sign-out row has no account token, because
    // that notice is sent with the host credential alone.
    const struct {
        const char *path;
        std::map<std::string, std::string> headers;
        std::string body;
    } refused[] = {
        {"/tolvan-remote/hosts/enroll", withToken({}), R"({"displayName":"Mac"})"},
        {"/tolvan-remote/hosts/recover-installation", withToken({{"X-Host-Recovery-Key", kRecoveryKey}}),
         R"({"displayName":"Mac"})"},
        {"/tolvan-remote/internal/livekit/route", withToken({{"Authorization", "Bearer " + host.credential}}),
         route.dump()},
        {"/tolvan-remote/internal/hosts/{id}/signed-out", {{"Authorization", "Bearer " + host.credential}}, ""},
    };
    for (const auto &c : refused) {
        std::string path = c.path;
        // Only the sign-out path contains the placeholder; the other paths are used as they stand.
        if (const auto at = path.find("{id}"); at != std::string::npos) path.replace(at, 4, host.id);
        const auto reply = tunnelled.request("POST", path, c.headers, c.body);
        EXPECT_EQ(reply.status, 403) << path << " " << reply.body;
        EXPECT_EQ(reply.reason(), "This request is only answered on the Mac itself.") << path;
    }
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), 1);
    // A controller's own requests go through.
    EXPECT_EQ(tunnelled.request("GET", "/tolvan-remote/health").status, 200);
    // This is the same connection and the same token that were refused for host enrolment, so the
    // limit is on the route and not on the tunnel as a whole.
    EXPECT_EQ(tunnelled.request("POST", "/tolvan-remote/clients/enroll", withToken({}), R"({"displayName":"iPad"})").status,
              200);
}

// The name contains quotes, a semicolon and an SQL comment. It comes back unchanged only if it is
// treated as data from storing to listing, and the device count shows that the table is still
// there.
TEST_F(ControlPlaneProcess, NamesAreStoredAsTheyCame) {
    const std::string name = "Robert'); DROP TABLE devices;-- \" OR 1=1";
    const auto host = enrollHost("alice", name);
    status(host, "alice", false);
    EXPECT_EQ(call("GET", "/tolvan-remote/hosts", "alice").json()["hosts"][0]["displayName"], name);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), 1);
}

// All 23 hosts report their status first, so bob's Macs are missing from alice's list because of
// their owner and not because they are offline.
TEST_F(ControlPlaneProcess, HostListShowsTheCallersHostsOnly) {
    std::vector<Installation> alice, bob;
    for (int i = 0; i < 3; ++i) alice.push_back(enrollHost("alice", "Alice " + std::to_string(i)));
    for (int i = 0; i < 20; ++i) bob.push_back(enrollHost("bob", "Bob " + std::to_string(i)));
    for (const auto &host : alice) status(host, "alice", false);
    for (const auto &host : bob) status(host, "bob", false);
    const auto hosts = call("GET", "/tolvan-remote/hosts", "alice").json()["hosts"];
    std::vector<std::string> names;
    for (const auto &host : hosts) names.push_back(host["displayName"]);
    // The order of the list is not part of what is checked, so the names are sorted before
    // comparing.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Alice 0", "Alice 1", "Alice 2"}));
    // An account without hosts gets an empty array, not an error.
    EXPECT_EQ(call("GET", "/tolvan-remote/hosts", "carol").json()["hosts"], json::array());
}

TEST_F(ControlPlaneProcess, UnknownInstallationIsUnauthorised) {
    const auto client = enrollClient("alice");
    const std::string forged = client.credential.substr(0, client.credential.size() - 2) + "AA";
    // A credential with an altered ending, one of the wrong shape and an empty one all get 401
    // although the account token is valid. The client tests rely on this status as the sign to
    // enrol again.
    for (const auto &credential : {forged, std::string("not-a-credential"), std::string()}) {
        const auto reply = call("POST", "/tolvan-remote/devices/bind", "alice", credential);
        EXPECT_EQ(reply.status, 401) << credential;
        EXPECT_FALSE(reply.reason().empty());
    }
}

// The token is a function and not a string because the cases are built before any fixture exists;
// each test calls it with the identity its own service trusts.
struct TokenCase {
    const char *name;
    std::function<std::string(const TestIdentity &)> token;
    std::string reason;
};
void PrintTo(const TokenCase &c, std::ostream *os) { *os << c.name; }
class ControlPlaneAccountToken : public ControlPlaneFixture, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(ControlPlaneAccountToken, IsRefused) {
    std::map<std::string, std::string> headers;
    const std::string token = GetParam().token(m_identity);
    // An empty string stands for no header at all, which is a different case from a header with a
    // bad value.
    if (!token.empty()) headers["X-Account-Token"] = token;
    // Sent through m_http and not through call(), which would attach a valid token for a named
    // user.
    const auto reply = m_http->request("POST", "/tolvan-remote/clients/enroll", headers, R"({"displayName":"Mac"})");
    EXPECT_EQ(reply.status, 401);
    EXPECT_EQ(reply.reason(), GetParam().reason);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), 0);
}

// A missing and an expired token get reasons of their own. The other four cases share one message,
// so the caller does not learn which check failed.
INSTANTIATE_TEST_SUITE_P(Tokens, ControlPlaneAccountToken, ::testing::Values(
    TokenCase{"Missing", [](const TestIdentity &) { return std::string(); }, "An account token is required."},
    TokenCase{"Tampered", [](const TestIdentity &id) {
        // Keeps alice's header and signature and puts mallory's claims between them. The first
        // substr ends with the first dot and the last one starts with the second, so "h.p.s"
        // becomes "h.", the new claims and ".s".
        std::string t = id.token("alice");
        const auto dot = t.find('.');
        const std::string other = protocol::base64UrlEncode(id.claimsFor("mallory").dump());
        return t.substr(0, dot + 1) + other + t.substr(t.rfind('.'));
    }, "The account token is not valid."},
    TokenCase{"Expired", [](const TestIdentity &id) {
        // Only the expiry is wrong: the token is signed again with the trusted key. Five seconds
        // in the past must already be refused, so the service cannot allow that much clock
        // difference.
        auto claims = id.claimsFor("alice");
        claims["exp"] = TestIdentity::now() - 5;
        return id.sign(claims, id.header());
    }, "The account token has expired."},
    TokenCase{"OtherKeyPair", [](const TestIdentity &) { return TestIdentity("test-key").token("alice"); },
              "The account token is not valid."},
    TokenCase{"UnknownKeyId", [](const TestIdentity &) { return TestIdentity("rotated").token("alice"); },
              "The account token is not valid."},
    TokenCase{"Garbage", [](const TestIdentity &) { return std::string("a.b.c"); }, "The account token is not valid."}),
    [](const auto &info) { return std::string(info.param.name); });

// The headers come last and default to none, so a row names them only where the bad input is in a
// header.
struct BadInputCase {
    const char *name;
    std::string method;
    std::string path;  // "{host}" stands for the host's id
    std::string body;
    int status;
    std::map<std::string, std::string> headers = {};
};
void PrintTo(const BadInputCase &c, std::ostream *os) { *os << c.name; }
class ControlPlaneBadInput : public ControlPlaneFixture, public ::testing::WithParamInterface<BadInputCase> {};

// The service is first brought to a state with a host, a controller and a poll, and both tables
// are counted. The same counts afterwards show that a refused request left no partial row behind.
TEST_P(ControlPlaneBadInput, IsRefusedWithAReasonAndChangesNothing) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    status(host, "alice", false);
    const auto devices = countRows("SELECT COUNT(*) FROM devices");
    const auto sessions = countRows("SELECT COUNT(*) FROM sessions");

    const auto &c = GetParam();
    std::string path = c.path;
    if (const auto at = path.find("{host}"); at != std::string::npos) path.replace(at, 6, host.id);
    // Paths under "/hosts/" are sent with the host's credential and the others with the
    // controller's, so that a row fails for its bad input and not for the wrong kind of device.
    // "/tolvan-remote/sessions", for example, goes out as the controller.
    const bool asHost = path.find("/hosts/") != std::string::npos;
    const auto reply = call(c.method, path, "alice", asHost ? host.credential : client.credential, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_FALSE(reply.reason().empty()) << reply.body;
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices"), devices);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM sessions"), sessions);
}

// Some rows sit close to a limit. A name of 257 characters is refused with 400; a name of 61440
// still gets 400, so its body was read, while 71680 characters exceed the body limit and give 413.
// The cursor 9223372036854775808 is one more than a signed 64-bit integer can hold, and like the
// cursor "01" it is answered as an unknown path.
INSTANTIATE_TEST_SUITE_P(Requests, ControlPlaneBadInput, ::testing::Values(
    BadInputCase{"MalformedJson", "POST", "/tolvan-remote/hosts/enroll", "{\"displayName\":", 400},
    BadInputCase{"WrongType", "POST", "/tolvan-remote/clients/enroll", R"({"displayName":5})", 400},
    BadInputCase{"MissingField", "POST", "/tolvan-remote/clients/enroll", R"({"name":"Mac"})", 400},
    BadInputCase{"NotAnObject", "POST", "/tolvan-remote/sessions", R"(["x"])", 400},
    BadInputCase{"DeeplyNested", "POST", "/tolvan-remote/clients/enroll", std::string(30'000, '[') + std::string(30'000, ']'), 400},
    BadInputCase{"InvalidUuid", "POST", "/tolvan-remote/sessions", R"({"hostDeviceId":"nope"})", 400},
    BadInputCase{"UnknownHost", "POST", "/tolvan-remote/sessions",
                 R"({"hostDeviceId":"00000000-0000-4000-8000-000000000000"})", 404},
    BadInputCase{"OversizedBody", "POST", "/tolvan-remote/hosts/enroll",
                 R"({"displayName":")" + std::string(70 * 1024, 'x') + R"("})", 413},
    BadInputCase{"LongDisplayName", "POST", "/tolvan-remote/hosts/enroll",
                 R"({"displayName":")" + std::string(257, 'x') + R"("})", 400},
    BadInputCase{"LongControllerName", "POST", "/tolvan-remote/clients/enroll",
                 R"({"displayName":")" + std::string(60 * 1024, 'x') + R"("})", 400},
    BadInputCase{"UnknownSession", "DELETE", "/tolvan-remote/sessions/00000000-0000-4000-8000-000000000000", "", 404},
    BadInputCase{"ClaimFlagNotBoolean", "GET", "/tolvan-remote/hosts/{host}/status", "", 400,
                 {{"X-Claim-Pending-Session", "yes"}}},
    BadInputCase{"CursorWithLeadingZero", "GET", "/tolvan-remote/hosts/{host}/connection-history/01", "", 404},
    BadInputCase{"CursorOutOfRange", "GET", "/tolvan-remote/hosts/{host}/connection-history/9223372036854775808", "", 404},
    BadInputCase{"WrongMethod", "GET", "/tolvan-remote/hosts/enroll", "", 405},
    BadInputCase{"AnotherHostsStatus", "GET", "/tolvan-remote/hosts/00000000-0000-4000-8000-000000000000/status", "", 403}),
    [](const auto &info) { return std::string(info.param.name); });

// Bob has neither a device here nor ownership of the Mac, so the grant alone can let him in. Each
// refused row but the first is a correctly signed token with one thing wrong.
TEST_F(ControlPlaneProcess, PairedSessionNeedsAGrantForThisAccountAndMac) {
    const auto host = enrollHost("alice");
    status(host, "alice", false);
    // Grants are made with the id in lower case, while the request body keeps the id as it was
    // issued.
    const std::string hostId = lower(host.id);
    const auto ask = [&](const std::string &pairGrant) {
        return call("POST", "/tolvan-remote/sessions", "bob", {},
                    json{{"hostDeviceId", host.id}, {"pairGrant", pairGrant}}.dump());
    };
    struct Row {
        const char *name;
        std::string grant;
    };
    // The ID token is signed by the same identity and names bob too, but it is not meant for
    // pairing. It must not pass merely because its signature is good.
    const Row refused[] = {
        {"not a token", "grant"},
        {"for another Mac", pairGrant(m_identity, "bob", "00000000-0000-4000-8000-000000000000", 300)},
        {"for another account", pairGrant(m_identity, "alice", hostId, 300)},
        {"expired", pairGrant(m_identity, "bob", hostId, -120)},
        {"an ID token", m_identity.token("bob")},
        {"another audience", pairGrant(m_identity, "bob", hostId, 300, TOLVAN_IDENTITY_AUDIENCE)},
    };
    for (const auto &row : refused) {
        const auto reply = ask(row.grant);
        EXPECT_EQ(reply.status, 403) << row.name;
        EXPECT_EQ(reply.reason(), "The pairing grant does not allow a session with this Mac.") << row.name;
    }
    // Counted before the good grant is used, so that the single session found afterwards is
    // certain to come from that grant.
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM sessions"), 0);

    const auto accepted = ask(pairGrant(m_identity, "bob", hostId, 300));
    EXPECT_EQ(accepted.status, 200) << accepted.reason();
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM sessions"), 1);
    // The host then finds the paired controller's session pending, asked for from the Mac itself.
    const auto claimed = status(host, "alice", true);
    EXPECT_EQ(claimed.status, 200);
    EXPECT_EQ(claimed.json()["pendingSession"]["requestRoute"], "direct") << claimed.body;
}

// The same request without an account token: the grant's subject then becomes the caller. Every
// check on the grant matters more here, because nothing else identifies who is asking.
TEST_F(ControlPlaneProcess, APairingGrantAloneNamesTheCallerOfAPairedSession) {
    const auto host = enrollHost("alice");
    status(host, "alice", false);
    const std::string hostId = lower(host.id);
    // No account token: a paired Mac's controller has none for this Mac.
    const auto ask = [&](const std::string &pairGrant) {
        // The empty user name leaves the account token out, and the empty braces leave the device
        // credential out.
        return call("POST", "/tolvan-remote/sessions", "", {}, json{{"hostDeviceId", host.id}, {"pairGrant", pairGrant}}.dump());
    };
    struct Row {
        const char *name;
        std::string grant;
    };
    // There is no row for another account, since without a token there is nothing to compare the
    // subject with. The last row is signed by a foreign key but carries the trusted identity's
    // header, so only checking the signature can reveal it.
    const Row refused[] = {
        {"not a token", "grant"},
        {"for another Mac", pairGrant(m_identity, "bob", "00000000-0000-4000-8000-000000000000", 300)},
        {"expired", pairGrant(m_identity, "bob", hostId, -120)},
        {"an ID token", m_identity.token("bob")},
        {"another audience", pairGrant(m_identity, "bob", hostId, 300, TOLVAN_IDENTITY_AUDIENCE)},
        {"of another identity service", TestIdentity("other-key").sign(
                                            {{"iss", TOLVAN_IDENTITY_ISSUER}, {"aud", "tolvan-remote-pair-grant"},
                                             {"sub", "bob"}, {"host", hostId}, {"iat", TestIdentity::now()},
                                             {"exp", TestIdentity::now() + 300}},
                                            m_identity.header())},
    };
    for (const auto &row : refused) {
        const auto reply = ask(row.grant);
        EXPECT_EQ(reply.status, 403) << row.name;
        EXPECT_EQ(reply.reason(), "The pairing grant does not allow a session with this Mac.") << row.name;
    }
    // With a token, the grant must be that account's.
    const auto foreign =
        call("POST", "/tolvan-remote/sessions", "carol", {},
             json{{"hostDeviceId", host.id}, {"pairGrant", pairGrant(m_identity, "bob", hostId, 300)}}.dump());
    // The grant is valid and would be accepted without a token; carol's token next to it is what
    // makes the request fail.
    EXPECT_EQ(foreign.status, 403);
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM sessions"), 0);

    const auto accepted = ask(pairGrant(m_identity, "bob", hostId, 300));
    ASSERT_EQ(accepted.status, 200) << accepted.reason();
    EXPECT_EQ(countRows("SELECT COUNT(*) FROM devices WHERE kind='client' AND owner_id='bob'"), 1)
        << "the controller is recorded under the grant's account";
    const auto session = accepted.json();
    const std::string path = "/tolvan-remote/sessions/" + session["sessionId"].get<std::string>();

    // The session's own credential ends it without a token; nothing else does.
    EXPECT_EQ(call("DELETE", path, "", host.credential).status, 401);
    EXPECT_EQ(call("DELETE", path, "", "0123456789abcdef01234567.not-a-secret").status, 401);
    EXPECT_EQ(call("DELETE", path, "").status, 401);
    const auto ended = call("DELETE", path, "", session["sessionCredential"].get<std::string>());
    EXPECT_EQ(ended.status, 200) << ended.body;
    EXPECT_EQ(ended.json()["state"], "ended");
    // The credential is still recognised after the session has ended, so the answer is 409 and not
    // 401.
    EXPECT_EQ(call("DELETE", path, "", session["sessionCredential"].get<std::string>()).status, 409);
}

// The process is killed instead of being asked to stop, so it gets no chance to write anything on
// the way out. What it had already answered for must be in the database when the next process
// opens it: both credentials and the session in the history.
TEST_F(ControlPlaneProcess, CommittedStateSurvivesACrash) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    status(host, "alice", false);
    const auto session = requestSession(client, host, "alice").json();
    m_process->kill();
    startService();
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", host.credential).status, 200);
    EXPECT_EQ(call("POST", "/tolvan-remote/devices/bind", "alice", client.credential).status, 200);
    const auto history = call("GET", "/tolvan-remote/hosts/" + host.id + "/connection-history/0", "alice", host.credential);
    EXPECT_EQ(history.json()["sessions"][0]["sessionId"], session["sessionId"]);
}

TEST_F(ControlPlaneProcess, ASessionStoredBeforeRoutesWereKeptReadsAsThePublicRoute) {
    const auto host = enrollHost("alice");
    const auto client = enrollClient("alice");
    status(host, "alice", false);
    const auto session = requestSession(client, host, "alice").json();
    // The service must be gone before the table is altered, so that nothing else is using the
    // database and the next start has to bring the old schema up to date.
    m_process->kill();
    // The database as the previous schema left it: no route column.
    ASSERT_TRUE(changeDatabase("ALTER TABLE sessions DROP COLUMN route; PRAGMA user_version = 2;"));
    startService();
    // The session was granted before the restart and never claimed, so it must still be pending,
    // now read from a row that was stored without a route.
    const auto claimed = status(host, "alice", true);
    ASSERT_EQ(claimed.status, 200) << claimed.body;
    EXPECT_EQ(claimed.json()["pendingSession"]["sessionId"], session["sessionId"]);
    EXPECT_EQ(claimed.json()["pendingSession"]["requestRoute"], "public");
    // The version has gone from 2 to 3, which shows that the upgrade ran and was recorded, so that
    // the next start does not repeat it.
    EXPECT_EQ(countRows("PRAGMA user_version"), 3);
}

TEST_F(ControlPlaneProcess, StopsPromptlyOnSigterm) {
    // The result is empty if the process is still running after five seconds, so it must be
    // checked before it is dereferenced.
    const auto status = m_process->terminate(std::chrono::seconds(5));
    ASSERT_TRUE(status) << "still running after SIGTERM";
    // WIFEXITED is false for a process that the signal itself killed, so this passes only if the
    // service handled SIGTERM and returned 0 by itself.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0);
}

}  // namespace
}  // namespace tolvan::controlplane::testing

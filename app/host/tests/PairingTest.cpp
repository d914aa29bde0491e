// The pairing actions, the paired-Mac probes against loopback health servers, and the probe URL.
#include "HostFixture.h"
#include "PairingService.h"

#include "http/testing/TestCertificateAuthority.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using protocol::PairedMac;
using protocol::Uuid;

// Upper case on purpose of the comparison below: kAccept and kRemove hold the same id in lower
// case, so the expected calls also pin how the id is spelled in a path.
const Uuid kPairing = *Uuid::parse("0000AAAA-BBBB-4CCC-8DDD-EEEEFFFF0000");
const PairedMac kIncoming{kPairing, kHostB, "Studio", {}, false, "incoming"};

class PairingTest : public HostFixture {
protected:
    PairingTest() {
        startHosting("user-a");
        enrol(kInstallationA);
    }
    // A member is built before the constructor body runs, so the scripted handler is already in
    // place when hosting starts. It is also destroyed before the base fixture.
    PairingService pairing{accountService, "/tolvanRemoteAccess/v1/me/hosts/" + kHostA.toLowerString() + "/"};
    // Runs one action to its end. The empty stop token can never stop it, so tests that cancel or
    // overlap actions call updatePairing directly.
    bool update(std::optional<QString> code, std::optional<PairedMac> mac, bool remove) {
        return async::runTask(host().updatePairing({}, std::move(code), std::move(mac), remove));
    }
};

// One row of the action table. `calls` is the whole expected sequence, and a set `pairingError`
// also means that the action is expected to return false.
struct ActionCase {
    const char *name;
    bool registered;
    std::optional<QString> code;
    bool withMac;
    bool remove;
    std::map<std::string, ScriptedResponse> answers;
    std::vector<std::string> calls;
    std::optional<QString> pairingError;
};

class PairingAction : public PairingTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(PairingAction, TakesExactlyOneActionThenRefreshes) {
    const auto &c = GetParam();
    // Without a registered code the action has to register first, which is why the rows with
    // `registered` false expect "POST pairing/register" at the head of their calls.
    if (c.registered) state().registeredPairCode = "PAIR-0";
    state().pairedMacs.set({kIncoming});
    pairing.answers = c.answers;
    const bool answer = update(c.code, c.withMac ? std::optional(kIncoming) : std::nullopt, c.remove);
    EXPECT_EQ(answer, !c.pairingError);
    // Comparing the complete list catches an extra call and a wrong order as well as a missing
    // one.
    EXPECT_EQ(pairing.calls, c.calls);
    EXPECT_EQ(state().pairingError.value(), c.pairingError);
    EXPECT_FALSE(state().isUpdatingPair.value());
    if (c.pairingError) {
        // `records` is empty here, so a snapshot would list no pairs. Finding kIncoming still in
        // place shows that none was applied.
        EXPECT_EQ(state().pairedMacs.value(), std::vector{kIncoming}) << "no refresh after a failure";
    }
}

const std::string kAccept = "POST pairing/0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000/accept";
const std::string kRemove = "DELETE pairing/0000aaaa-bbbb-4ccc-8ddd-eeeeffff0000";

// The rows fix the precedence: a code beats a Mac, even with `remove` set, and for a Mac `remove`
// chooses between DELETE and accept. A failing step ends the sequence, so a 403 on registration
// leaves just that one call, and the "reason" of its body becomes the pairing error.
INSTANTIATE_TEST_SUITE_P(
    Pairing, PairingAction,
    ::testing::Values(
        ActionCase{"ByCodeWithARegisteredCode", true, " Ab12 ", false, false, {}, {"POST pairing/request", "GET pairing"},
                   std::nullopt},
        ActionCase{"ByCodeWhileRegistrationFails",
                   false,
                   "AB12",
                   false,
                   false,
                   {{"POST pairing/register", ScriptedResponse::json(403, R"({"reason":"No pair code for you."})")}},
                   {"POST pairing/register"},
                   "No pair code for you."},
        ActionCase{"AcceptAnIncomingPairing", true, std::nullopt, true, false, {}, {kAccept, "GET pairing"}, std::nullopt},
        ActionCase{"RemoveAPairing", true, std::nullopt, true, true, {}, {kRemove, "GET pairing"}, std::nullopt},
        ActionCase{"ACodeTakesPrecedenceOverAMac", true, "AB12", true, true, {}, {"POST pairing/request", "GET pairing"},
                   std::nullopt},
        ActionCase{"ARejectedRequestShowsTheReason",
                   true,
                   "AB12",
                   false,
                   false,
                   {{"POST pairing/request", ScriptedResponse::json(404, R"({"reason":"No Mac shows this pair code."})")}},
                   {"POST pairing/request"},
                   "No Mac shows this pair code."},
        ActionCase{"NeitherOnlyRegistersAndRefreshes", false, std::nullopt, false, false, {},
                   {"POST pairing/register", "GET pairing"}, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PairingTest, TheCodeIsSentAsTyped) {
    state().registeredPairCode = "PAIR-0";
    update(" Ab12 ", std::nullopt, false);
    // With a registered code in the state no registration comes first, so the front request is the
    // POST and the snapshot follows it. The spaces around the code must survive into the body.
    const auto request = requestsTo(accountService, "/tolvanRemoteAccess/v1/me/hosts/").front();
    EXPECT_EQ(request.body, R"({"hostCredential":"credential-a","code":" Ab12 "})");
}

TEST_F(PairingTest, AnActionIsDroppedWhileAnotherRunsBeforeEnrolmentAndWhileSignedOut) {
    int updating = 0;
    // Adds one for each change to true and nothing for false, so a total of 0 proves that the flag
    // did not go up even briefly.
    const auto observed = state().isUpdatingPair.observe([&](bool on) { updating += on; });
    state().pairingError.set("Earlier failure.");
    struct Row {
        const char *name;
        std::function<void()> arrange;
    } rows[] = {
        {"before enrolment", [&] { state().installation.set(std::nullopt); }},
        {"signed out", [&] { enrol(kInstallationA), state().authenticatedUserID.reset(); }},
    };
    for (const auto &row : rows) {
        row.arrange();
        EXPECT_FALSE(update("AB12", std::nullopt, false)) << row.name;
        EXPECT_TRUE(pairing.calls.empty()) << row.name;
        EXPECT_EQ(updating, 0) << row.name;
        EXPECT_EQ(state().pairingError.value(), "Earlier failure.") << row.name;
    }

    // An action while another runs.
    state().authenticatedUserID = "user-a";
    // No pair code is registered in this test, so the first action starts with a registration. Its
    // answer is held back for one virtual second, which keeps the action in flight while the
    // second one is tried.
    pairing.answers.emplace("POST pairing/register", ScriptedResponse::json(200, R"({"pairCode":"P"})").after(1s));
    auto first = host().updatePairing({}, "AB12", std::nullopt, false);
    // The registration must have reached the server before the second attempt, so that the refusal
    // is down to a running action.
    async::runUntil([&] { return pairing.calls.size() == 1; });
    EXPECT_FALSE(update("CD34", std::nullopt, false));
    clock.advance(1s);
    EXPECT_TRUE(async::runTask(std::move(first)));
    // All three calls belong to the first action; "CD34" added neither a registration nor a
    // request.
    EXPECT_EQ(pairing.calls, (std::vector<std::string>{"POST pairing/register", "POST pairing/request", "GET pairing"}));
}

TEST_F(PairingTest, SignOutDuringARequestShowsNoErrorAndEndsTheUpdate) {
    state().registeredPairCode = "PAIR-0";
    pairing.answers.emplace("POST pairing/request",
                            ScriptedResponse::json(404, R"({"reason":"No Mac shows this pair code."})").after(1s));
    auto action = host().updatePairing({}, "AB12", std::nullopt, false);
    async::runUntil([&] { return pairing.calls.size() == 1; });
    // The state is cleared while the 404 is still pending. The same answer sets pairingError for a
    // user who stays signed in, so the empty error below comes from the sign-out alone.
    state().authenticatedUserID.reset();
    state().installation.set(std::nullopt);
    clock.advance(1s);
    EXPECT_FALSE(async::runTask(std::move(action)));
    EXPECT_FALSE(state().pairingError.value());
    EXPECT_FALSE(state().isUpdatingPair.value());
}

TEST_F(PairingTest, AStoppedActionEndsTheUpdate) {
    state().registeredPairCode = "PAIR-0";
    pairing.answers.emplace("POST pairing/request", ScriptedResponse::hold());
    std::stop_source stop;
    auto action = host().updatePairing(stop.get_token(), "AB12", std::nullopt, false);
    async::runUntil([&] { return pairing.calls.size() == 1; });
    stop.request_stop();
    // Stopping surfaces as an exception, unlike a rejected request, which returns false. The
    // updating flag has to be cleared on this path too.
    EXPECT_THROW(async::runTask(std::move(action)), async::Cancelled);
    EXPECT_FALSE(state().isUpdatingPair.value()) << "the next action is not refused for ever";
}

// Counts the responses that the client it wraps has handed back.
class CountingClient final : public http::HttpClient {
public:
    explicit CountingClient(std::shared_ptr<http::HttpClient> inner) : m_inner(std::move(inner)) {}
    int responses() const { return *m_responses; }
    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        // The coroutine frame keeps its own shares of the inner client and the counter, so a
        // request in flight doesn't depend on this wrapper still existing when it resumes.
        const auto inner = m_inner;
        const auto responses = m_responses;
        auto response = co_await inner->send(std::move(request), std::move(stop));
        // Reached only when the inner send returns. A request that throws or is still waiting is
        // not counted.
        ++*responses;
        co_return response;
    }

private:
    std::shared_ptr<http::HttpClient> m_inner;
    std::shared_ptr<int> m_responses = std::make_shared<int>(0);
};

// Health servers of paired Macs on loopback, one per answer.
class PairedMacProbes : public HostFixture {
protected:
    // Declared ahead of the servers because their initializers use it, and members are built in
    // the order of declaration.
    http::TestCertificateAuthority ca;
    // Does not own the client: the pointer is good for as long as `http` holds it.
    CountingClient *counting = nullptr;  // the fixture's client
    http::HttpTestServer ok{clock, ca}, noContent{clock, ca}, unavailable{clock, ca}, slow{clock, ca};
    http::HttpTestServer plain{clock};

    PairedMacProbes() {
        // The probes go through the process's shared client, which trusts the test CA here.
        auto client = std::make_shared<CountingClient>(
            std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{ca.certificate()}));
        counting = client.get();
        http = std::move(client);
        ok.enqueue(ScriptedResponse::text(200, "text/plain", "OK"));
        noContent.enqueue(ScriptedResponse::text(204, "text/plain", ""));
        unavailable.enqueue(ScriptedResponse::text(503, "text/plain", "Starting"));
        // One second beyond the limit, so this 200 would turn the Mac online if its probe waited
        // too long.
        slow.enqueue(ScriptedResponse::text(200, "text/plain", "OK").after(6s));
        plain.enqueue(ScriptedResponse::text(200, "text/plain", "OK"));
    }
    static account::RemotePairRecord record(const char *name, std::optional<QString> endpoint) {
        account::RemotePairRecord r{Uuid::random(), Uuid::random(), name, "user-b", "accepted", std::nullopt};
        if (endpoint) r.endpoint = protocol::Url::parse(endpoint->toStdString());
        return r;
    }
};

TEST_F(PairedMacProbes, ProbeAllAtOnceAndOnlyA200WithinFiveSecondsIsOnline) {
    // Taken before time moves. The online Mac's lastSeenAt must equal this moment, not the moment
    // five seconds later when the whole collection ends.
    const auto startedAt = clock.wallTime();
    auto collecting = host().collectPairedMacs(
        {}, {record("beta", ok.baseUrl() + "/base/"), record("Alpha", noContent.baseUrl()),
             record("alpha 2", unavailable.baseUrl()), record("Slow", slow.baseUrl()),
             record("Plain", plain.baseUrl()), record("No endpoint", std::nullopt)});
    // Every probe is on its way before any time passes; the three that answer at once are done.
    async::runUntil([&] {
        return ok.requests().size() == 1 && noContent.requests().size() == 1 && unavailable.requests().size() == 1 &&
               slow.requests().size() == 1;
    });
    async::runUntil([&] { return counting->responses() == 3; });
    clock.advance(5s);
    const auto macs = async::runTask(std::move(collecting));
    EXPECT_EQ(clock.elapsed(), 5s) << "as long as the slowest probe, not the sum";

    std::vector<std::string> names;
    for (const auto &mac : macs) names.push_back(mac.displayName);
    // The order ignores case and differs from the input order. Sorting by character code would put
    // "alpha 2" and "beta" after "Slow".
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "alpha 2", "beta", "No endpoint", "Plain", "Slow"}));
    for (const auto &mac : macs) {
        // The 204 and the 503 answered in time and still count as offline, like the late, the
        // unfetched and the missing endpoint.
        EXPECT_EQ(mac.isOnline, mac.displayName == "beta") << mac.displayName;
        const auto seen = mac.isOnline ? protocol::ServiceDate(startedAt) : Pairing::kNeverSeen;
        EXPECT_EQ(mac.lastSeenAt, seen) << mac.displayName;
        EXPECT_EQ(mac.state, "accepted");
    }
    // The base URL ended in "/base/", so the join must not produce a double slash.
    EXPECT_EQ(ok.requests()[0].target, "/base/tolvan-remote/health");
    EXPECT_EQ(ok.requests()[0].method, "GET");
    EXPECT_EQ(ok.requests()[0].body, "");
    EXPECT_FALSE(ok.requests()[0].hasHeader("Authorization"));
    EXPECT_EQ(noContent.requests()[0].target, "/tolvan-remote/health");
    EXPECT_TRUE(plain.requests().empty()) << "an endpoint that is not https is not fetched";
}

TEST_F(PairedMacProbes, NoRecordsNoRequests) {
    EXPECT_TRUE(async::runTask(host().collectPairedMacs({}, {})).empty());
}

// The health path goes after the endpoint's own path and before its query: "/base?x=1" becomes
// "/base/tolvan-remote/health?x=1". The scheme is matched without regard to case, yet the spelling
// of scheme and host is kept.
TEST(PairingHealthURL, OnlyHttpsWithAHost) {
    struct Row {
        const char *endpoint;
        std::optional<QString> url;
    } rows[] = {
        {"https://203.0.113.7:20443", "https://203.0.113.7:20443/tolvan-remote/health"},
        {"https://mac.example/", "https://mac.example/tolvan-remote/health"},
        {"https://mac.example/base?x=1", "https://mac.example/base/tolvan-remote/health?x=1"},
        {"HTTPS://Mac.Example", "HTTPS://Mac.Example/tolvan-remote/health"},
        {"http://mac.example", std::nullopt},
        {"file:///etc/passwd", std::nullopt},
        {"https:///no-host", std::nullopt},
        {"https:mac.example", std::nullopt},
        {"/tolvan-remote", std::nullopt},
    };
    for (const auto &row : rows) {
        // A text that is no absolute URL never becomes an endpoint record in the first place.
        const auto endpoint = protocol::Url::parse(row.endpoint);
        if (!endpoint) {
            // A row stopped at parsing must be one that expects no URL; otherwise the skip would
            // hide a failure.
            EXPECT_FALSE(row.url) << row.endpoint;
            continue;
        }
        EXPECT_EQ(Pairing::healthURL(*endpoint), row.url) << row.endpoint;
    }
}

}  // namespace
}  // namespace tolvan::host::testing

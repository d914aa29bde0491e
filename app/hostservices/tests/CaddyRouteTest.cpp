/*
 * Runs CaddyRoute against a scripted local server that stands in for Caddy's admin interface, and
 * checks which requests go out and how failures are reported. The expected course is a GET of the
 * configured servers, then a POST of a Caddyfile to /load if no string value there equals the
 * host. Answers are queued before the call, in the order the requests will come. Expected bodies
 * are built with routeCaddyfile(), so these tests check what is passed to it and not its text.
 */
#include "hostservices/CaddyRoute.h"
#include "ScriptFile.h"

#include "account/EndpointRegistryError.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "hostservices/RouteCaddyfile.h"
#include "http/HttpError.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;
using account::EndpointRegistryError;
using http::ScriptedResponse;

const std::string kHost = "203.0.113.7";
// The port belongs to the endpoint only; expected Caddyfiles are built from the host without it.
const std::string kURL = "https://203.0.113.7:20001";
const std::string kRevision = "6F1C2A34-9B8D-4E0F-A1B2-C3D4E5F60718";

// What Caddy 2.6 answers for the agent's bootstrap configuration, and after the route for kHost
// was loaded.
const QByteArray kBootstrapServers =
    R"({"srv0":{"listen":[":8081"],"routes":[{"handle":[{"body":"Starting","handler":"static_response","status_code":503}],"match":[{"path":["/tolvan-remote/health"]}]}]}})";
// Has the host as a whole string in several places, under "host", "sni" and "default_sni". Its
// revision differs from the one the tests pass, and that alone must not cause a load.
const QByteArray kRouteServers =
    R"({"srv0":{"listen":[":8443"],"routes":[{"handle":[{"handler":"subroute","routes":[{"handle":[{"handler":"headers","response":{"set":{"X-Tolvan-Remote-Route-Revision":["existing-route"]}}}]}]}],"match":[{"host":["203.0.113.7"]}],"terminal":true}],"tls_connection_policies":[{"default_sni":"203.0.113.7","match":{"sni":["203.0.113.7",""]}},{"default_sni":"203.0.113.7"}]}})";

class CaddyRouteTest : public testing::Test {
protected:
    async::ManualClock clock;
    http::HttpTestServer admin{clock};
    std::shared_ptr<http::NetworkHttpClient> session = std::make_shared<http::NetworkHttpClient>(clock);

    // Without an executable there is no version to read, and the tests then expect a Caddyfile
    // without the profile.
    CaddyRoute route(QString caddyExecutable = {}, AcmeIssuer issuer = {}) {
        return CaddyRoute(session, clock, {admin.baseUrl(), std::move(caddyExecutable), std::move(issuer)});
    }
    // Takes the route from the caller, so a test can call the same object twice and see what it
    // remembers. The overload below makes a new one for each call.
    void ensure(CaddyRoute &r, const std::string &url = kURL, std::optional<std::string> revision = kRevision) {
        async::runTask(r.ensureCaddyRoute({}, url, std::move(revision)));
    }
    void ensure(const std::string &url = kURL, std::optional<std::string> revision = kRevision) {
        auto r = route();
        ensure(r, url, std::move(revision));
    }
    // Returns the error case of a call that is expected to fail. Other exception types pass
    // through and fail the test by themselves.
    EndpointRegistryError::Case failure(const std::string &url = kURL, std::optional<std::string> revision = kRevision) {
        try {
            ensure(url, std::move(revision));
        } catch (const EndpointRegistryError &e) {
            return e.errorCase();
        }
        ADD_FAILURE() << "no EndpointRegistryError";
        // Reached only after the failure above was recorded; no test here expects this value, so
        // the caller's comparison fails as well.
        return EndpointRegistryError::Case::hostOffline;
    }
    void expectQueryOnly() {
        ASSERT_EQ(admin.requests().size(), 1u);
        EXPECT_EQ(admin.requests()[0].target, "/config/apps/http/servers");
    }
};

TEST_F(CaddyRouteTest, BootstrapConfigurationGetsTheRouteWithTheDefaultRevision) {
    admin.enqueue(ScriptedResponse::json(200, kBootstrapServers));
    admin.enqueue(ScriptedResponse::json(200, ""));
    // With no revision given, the Caddyfile must carry "existing-route" instead.
    ensure(kURL, std::nullopt);

    ASSERT_EQ(admin.requests().size(), 2u);
    const auto &query = admin.requests()[0];
    EXPECT_EQ(query.method, "GET");
    EXPECT_EQ(query.target, "/config/apps/http/servers");
    EXPECT_FALSE(query.hasHeader("Content-Type"));
    EXPECT_TRUE(query.body.isEmpty());

    const auto &load = admin.requests()[1];
    EXPECT_EQ(load.method, "POST");
    EXPECT_EQ(load.target, "/load");
    EXPECT_EQ(load.header("Content-Type"), "text/caddyfile");
    EXPECT_EQ(load.body.toStdString(), routeCaddyfile(kHost, "existing-route", false, {}));
}

TEST_F(CaddyRouteTest, LoadCarriesTheRevisionAndTheOwnCA) {
    const AcmeIssuer pebble{"https://127.0.0.1:14000/dir", "/tmp/pebble-root.pem"};
    auto r = route({}, pebble);
    // An empty object names no host, so the load follows.
    admin.enqueue(ScriptedResponse::json(200, "{}"));
    admin.enqueue(ScriptedResponse::json(200, ""));
    ensure(r);
    ASSERT_EQ(admin.requests().size(), 2u);
    EXPECT_EQ(admin.requests()[1].body.toStdString(), routeCaddyfile(kHost, kRevision, false, pebble));
}

struct ConfigCase {
    const char *name;
    QByteArray servers;
    bool found;
};
void PrintTo(const ConfigCase &c, std::ostream *os) { *os << c.name; }
class CaddyRouteConfig : public CaddyRouteTest, public testing::WithParamInterface<ConfigCase> {};

// Two answers are queued in each case, but a host that is found leaves the second unused. The
// request count thus tells the outcome: 1 means only the query, 2 means the query and a load.
TEST_P(CaddyRouteConfig, LoadsOnlyWhenNoStringNamesTheHost) {
    admin.enqueue(ScriptedResponse::json(200, GetParam().servers));
    admin.enqueue(ScriptedResponse::json(200, ""));
    ensure(kURL, "0A1B2C3D-0000-4000-8000-000000000001");  // a new revision loads nothing by itself
    EXPECT_EQ(admin.requests().size(), GetParam().found ? 1u : 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, CaddyRouteConfig,
    testing::Values(ConfigCase{"LoadedRoute", kRouteServers, true},
                    ConfigCase{"DeepInArrays", R"({"a":[[{"b":["x",["203.0.113.7"]]}]]})", true},
                    ConfigCase{"TopLevelArray", R"(["x",{"host":["203.0.113.7"]}])", true},
                    ConfigCase{"Bootstrap", kBootstrapServers, false},
                    ConfigCase{"OnlyAMemberName", R"({"203.0.113.7":{"listen":[":8443"]}})", false},
                    ConfigCase{"WithPort", R"({"host":["203.0.113.7:8443"]})", false},
                    ConfigCase{"Padded", R"({"host":[" 203.0.113.7"]})", false},
                    ConfigCase{"OtherHost", R"({"host":["203.0.113.70"]})", false},
                    ConfigCase{"NumbersAndNull", R"({"a":203,"b":null,"c":true,"d":[]})", false},
                    ConfigCase{"EmptyObject", "{}", false}),
    [](const auto &i) { return std::string(i.param.name); });

TEST(CaddyConfigSearch, ComparesWholeStringsExactly) {
    const auto config = protocol::parseJson(R"({"srv":{"match":[{"host":["Route.Example"]}]}})");
    EXPECT_TRUE(CaddyRoute::configValueContainsHost(config, "Route.Example"));
    // Variants in letter case, a prefix, and three names that occur in the configuration only as
    // member names.
    for (const char *variant : {"route.example", "ROUTE.EXAMPLE", "Route.Exampl", "srv", "match", "host"}) {
        EXPECT_FALSE(CaddyRoute::configValueContainsHost(config, variant)) << variant;
    }
}

struct RefusedCase {
    const char *name;
    std::string url;
    std::optional<std::string> revision;
};
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
class CaddyRouteRefuses : public CaddyRouteTest, public testing::WithParamInterface<RefusedCase> {};

// No answer is queued, because the input must be refused before the server is contacted.
TEST_P(CaddyRouteRefuses, BeforeAnyRequest) {
    EXPECT_EQ(failure(GetParam().url, GetParam().revision), EndpointRegistryError::Case::invalidEndpoint);
    EXPECT_TRUE(admin.requests().empty());
}

// The scheme must be lower-case https and the host a plain IPv4 address without leading zeros; the
// revision must be an upper-case UUID. The encoded host hides a line feed and a closing brace, and
// the quoted revision holds a quote and a line break, all of which have a meaning in a Caddyfile.
INSTANTIATE_TEST_SUITE_P(
    Input, CaddyRouteRefuses,
    testing::Values(RefusedCase{"PlainHttp", "http://203.0.113.7:20001", kRevision},
                    RefusedCase{"UpperCaseScheme", "HTTPS://203.0.113.7:20001", kRevision},
                    RefusedCase{"NoHost", "https:///tolvan-remote", kRevision},
                    RefusedCase{"NotAUrl", "203.0.113.7", kRevision},
                    RefusedCase{"HostName", "https://route.example", kRevision},
                    RefusedCase{"LeadingZeros", "https://203.0.113.007", kRevision},
                    RefusedCase{"EncodedHost", "https://203.0.113.7%0a%7d", kRevision},
                    RefusedCase{"LowerCaseRevision", kURL, "6f1c2a34-9b8d-4e0f-a1b2-c3d4e5f60718"},
                    RefusedCase{"QuotedRevision", kURL, "\"\n    respond 200"}),
    [](const auto &i) { return std::string(i.param.name); });

struct StatusCase {
    const char *name;
    int queryStatus;
    int loadStatus;
    // How many requests arrive before the failure: 1 if the query is refused, 2 if the load is.
    std::size_t requests;
};
void PrintTo(const StatusCase &c, std::ostream *os) { *os << c.name; }
class CaddyRouteStatus : public CaddyRouteTest, public testing::WithParamInterface<StatusCase> {};

TEST_P(CaddyRouteStatus, OutsideTwoHundredsIsAnInvalidEndpoint) {
    // A successful query returns an empty object, so the host is not found and the load with its
    // own status is reached.
    admin.enqueue(ScriptedResponse::json(GetParam().queryStatus, GetParam().queryStatus == 200 ? "{}" : R"({"error":"x"})"));
    admin.enqueue(ScriptedResponse::json(GetParam().loadStatus, R"({"error":"adapting config"})"));
    EXPECT_EQ(failure(), EndpointRegistryError::Case::invalidEndpoint);
    EXPECT_EQ(admin.requests().size(), GetParam().requests);
}

// The redirect counts as a failure and is not followed, so it too ends after one request. 199 lies
// just below the accepted range.
INSTANTIATE_TEST_SUITE_P(Statuses, CaddyRouteStatus,
                         testing::Values(StatusCase{"Query500", 500, 200, 1}, StatusCase{"Query404", 404, 200, 1},
                                         StatusCase{"QueryRedirect", 302, 200, 1}, StatusCase{"Load400", 200, 400, 2},
                                         StatusCase{"Load500", 200, 500, 2}, StatusCase{"Load199", 200, 199, 2}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(CaddyRouteTest, QueryBodyMustBeAJsonObjectOrArray) {
    // The second body is the host itself as a JSON string. It is refused all the same, since the
    // top level has to be an object or an array.
    for (const QByteArray &body : {QByteArray("<html>"), QByteArray(R"("203.0.113.7")"), QByteArray("null"), QByteArray("")}) {
        admin.enqueue(ScriptedResponse::json(200, body));
        EXPECT_THROW(ensure(), protocol::DecodingError) << body.constData();
    }
    // One query for each of the four bodies; a load would have raised the count.
    EXPECT_EQ(admin.requests().size(), 4u) << "nothing loaded";
}

struct DelayCase {
    const char *name;
    std::chrono::milliseconds queryDelay;
    std::chrono::milliseconds loadDelay;
    bool timesOut;
    std::size_t requests;
};
void PrintTo(const DelayCase &c, std::ostream *os) { *os << c.name; }
class CaddyRouteDelay : public CaddyRouteTest, public testing::WithParamInterface<DelayCase> {};

TEST_P(CaddyRouteDelay, QueryHasFiveSecondsAndLoadTen) {
    const auto &c = GetParam();
    admin.enqueue(ScriptedResponse::json(200, "{}").after(c.queryDelay));
    admin.enqueue(ScriptedResponse::json(200, "").after(c.loadDelay));
    auto r = route();
    // Three states: empty while the call runs, a null pointer after success, and otherwise the
    // exception it ended with.
    std::optional<std::exception_ptr> outcome;
    auto run = [&]() -> QCoro::Task<> {
        try {
            co_await r.ensureCaddyRoute({}, kURL, kRevision);
            outcome = nullptr;
        } catch (...) {
            outcome = std::current_exception();
        }
    };
    auto running = run();
    // The request travels over a real connection, so the test waits for its arrival before moving
    // the clock; the delay then counts from a request that is under way.
    async::runUntil([&] { return admin.requests().size() == 1; });
    clock.advance(c.queryDelay);
    // After a query that timed out no second request comes, and waiting for one would not end.
    if (c.requests == 2) {
        async::runUntil([&] { return admin.requests().size() == 2; });
        clock.advance(c.loadDelay);
    }
    async::runUntil([&] { return outcome.has_value(); });
    EXPECT_EQ(admin.requests().size(), c.requests);
    if (!c.timesOut) {
        // A null exception pointer: the call succeeded.
        EXPECT_FALSE(*outcome);
        return;
    }
    try {
        std::rethrow_exception(*outcome);
    } catch (const http::HttpError &e) {
        EXPECT_EQ(e.kind(), http::HttpError::Kind::TimedOut);
    } catch (...) {
        ADD_FAILURE() << "not an HttpError";
    }
}

// Each limit is tried one millisecond before and one after: 4,999 and 5,001 ms for the query,
// 9,999 and 10,001 ms for the load. The exact limit itself is not covered.
INSTANTIATE_TEST_SUITE_P(Delays, CaddyRouteDelay,
                         testing::Values(DelayCase{"QueryJustInTime", 4999ms, 0ms, false, 2},
                                         DelayCase{"QueryTooLate", 5001ms, 0ms, true, 1},
                                         DelayCase{"LoadJustInTime", 0ms, 9999ms, false, 2},
                                         DelayCase{"LoadTooLate", 0ms, 10001ms, true, 2}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST_F(CaddyRouteTest, ReadsTheCaddyVersionOnceToWriteTheProfile) {
    // Each run adds a line to a file beside the script and then prints a version, so the file
    // shows how often the route started it.
    const ScriptFile caddy(R"(echo run >> "$(dirname "$0")/runs"; echo 'v2.10.0 h1:x=')");
    auto r = route(caddy.path());
    // Both rounds use the same route object, and both load because the configuration stays empty.
    for (int i = 0; i < 2; ++i) {
        admin.enqueue(ScriptedResponse::json(200, "{}"));
        admin.enqueue(ScriptedResponse::json(200, ""));
        ensure(r);
    }
    ASSERT_EQ(admin.requests().size(), 4u);
    // Request 3 is the second load: the profile must still be there although the version was not
    // read again.
    EXPECT_EQ(admin.requests()[3].body.toStdString(), routeCaddyfile(kHost, kRevision, true, {}));
    QFile runs(caddy.folder() + "/runs");
    ASSERT_TRUE(runs.open(QIODevice::ReadOnly));
    EXPECT_EQ(runs.readAll(), "run\n");
}

TEST_F(CaddyRouteTest, OlderOrUnreadableCaddyGetsNoProfile) {
    // The first script prints a version that is too old, the second prints nothing and fails;
    // neither may stop the route from being loaded.
    for (const QByteArray &script : {QByteArray("echo 2.6.2"), QByteArray("exit 3")}) {
        const ScriptFile caddy(script);
        // A new route for each script, because a route keeps the version it has read.
        auto r = route(caddy.path());
        admin.enqueue(ScriptedResponse::json(200, "{}"));
        admin.enqueue(ScriptedResponse::json(200, ""));
        ensure(r);
        // Requests of both rounds add up in the same server, so the last one is the load of this
        // round.
        EXPECT_EQ(admin.requests().back().body.toStdString(), routeCaddyfile(kHost, kRevision, false, {})) << script.constData();
    }
}

}  // namespace
}  // namespace tolvan::hostservices

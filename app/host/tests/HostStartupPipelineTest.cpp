// The start-up pipeline: its passes, the public route and its repair, the failures of each stage
// with their codes and the retry ladder, the direct route, the ownership stop and cancellation.
#include "PipelineFixture.h"

#include "account/EndpointRegistryError.h"
#include "controlplane/ControlPlaneClientError.h"
#include "host/HostEnrolment.h"
#include "host/HostStageError.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"

#include <QEventLoop>

#include <algorithm>
#include <stdexcept>

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using hostservices::FakeHostServiceControl;
using Operation = FakeHostServiceControl::Operation;
using MappingError = hostservices::router::NATPortMappingCoordinatorError;

// The count is cast from the signed difference type of std::count to int, so that checks can
// compare it with plain int literals and sums such as before + 1. A name that is not in the list
// gives 0.
int countOf(const std::vector<std::string> &calls, const std::string &call) {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}
int countOf(const std::vector<Operation> &operations, Operation operation) {
    return static_cast<int>(std::count(operations.begin(), operations.end(), operation));
}
// Searching backwards from position 0 can match at the start of the string and nowhere else, so
// this is a true prefix test. The callers pass "route " and "caddy " with the trailing space,
// which keeps longer command words from matching. An empty list gives false.
bool hasPrefix(const std::vector<std::string> &calls, const std::string &prefix) {
    return std::any_of(calls.begin(), calls.end(), [&](const std::string &c) { return c.rfind(prefix, 0) == 0; });
}

// The set-ups in the tables below are plain lambdas that receive a reference to this class, not
// members of it, so the fixture parts they change have to be public here. The helpers further down
// stay protected and serve the test bodies, whose classes derive from this one.
class HostStartupPipelineTest : public PipelineFixture {
public:
    // What the tables' set-ups change.
    using HostFixture::accountService;
    using HostFixture::clock;
    using HostFixture::controlPlane;
    using HostFixture::hostServices;
    using HostFixture::portMapping;
    using HostFixture::state;
    using PipelineFixture::localStatus;
    using PipelineFixture::localStatusRequests;
    using PipelineFixture::publicServer;
    using PipelineFixture::publicStatus;
    using PipelineFixture::route;
    using HostFixture::tunnels;

protected:
    // The port is read from the running server, so an expected URL has to be built through this
    // helper and cannot be a constant in a table.
    std::string publicURL() const { return "https://127.0.0.1:" + std::to_string(publicServer.port()); }
    // This is the whole text the route records for the media route, so a change in any argument or
    // in their order fails the comparison.
    std::string routeCommand() const { return "route 127.0.0.1 192.168.1.20 30443 40443"; }
    // A PATCH marks a write of the endpoint record; the account service also receives other
    // requests, such as the look at the legacy record and the previous-owner lookup. The result is
    // a copy in order of arrival, so call this again after the clock has moved rather than keep an
    // old result.
    std::vector<http::CapturedRequest> publishes() const {
        std::vector<http::CapturedRequest> found;
        for (const auto &r : accountService.requests()) {
            if (r.method == "PATCH") found.push_back(r);
        }
        return found;
    }
};

TEST_F(HostStartupPipelineTest, APassBringsTheHostUpAndLaterPassesChangeNothing) {
    start();
    untilReady(1);
    EXPECT_FALSE(state().hasServiceError.value());
    EXPECT_EQ(state().serviceErrorCode.value(), std::nullopt);
    // The route was applied and Caddy loaded with a new revision, as the mapping was just made.
    ASSERT_EQ(route.calls.size(), 4u);
    // The order is part of the check: renewal is asked about before the route is applied and again
    // once Caddy is loaded. The second pass below relies on the same order when it counts back
    // from the end of the list.
    EXPECT_EQ(route.calls[0], "renewal 127.0.0.1");
    EXPECT_EQ(route.calls[1], routeCommand());
    // The 6 is the length of "caddy ", so the comparison covers the command and the URL but not
    // the revision after them, which has no fixed value. The next check then rules out "none", the
    // word recorded when no new revision is loaded.
    EXPECT_EQ(route.calls[2].substr(0, 6 + publicURL().size()), "caddy " + publicURL());
    EXPECT_NE(route.calls[2], "caddy " + publicURL() + " none");
    EXPECT_EQ(route.calls[3], "renewal 127.0.0.1");
    // With no certificate due, the certificate port is released after the refresh, and the legacy
    // mapping goes last. The failing cases of PublicRouteRepair lack that last call, so it belongs
    // to a pass whose public check succeeded.
    EXPECT_EQ(portMapping->calls,
              (std::vector<std::string>{"refresh", "releaseCertificatePort", "removeLegacyHTTPSMapping"}));
    // The host reached itself through its public URL without claiming a session.
    ASSERT_EQ(publicServer.requests().size(), 1u);
    EXPECT_EQ(publicServer.requests()[0].target, "/tolvan-remote/hosts/" + QByteArray::fromStdString(kHostA.toString()) + "/status");
    EXPECT_EQ(publicServer.requests()[0].header("X-Claim-Pending-Session"), "false");
    // It listens for direct peers, polls for sessions, published its endpoint and heard its
    // control plane twice.
    ASSERT_EQ(tunnels.size(), 1u);
    // The state must hold the very tunnel the fixture recorded; the size check before it keeps the
    // index valid.
    EXPECT_EQ(state().directPeerTunnel, tunnels[0]);
    EXPECT_EQ(tunnels[0]->publicRoute, true) << "controllers are told that the public route answers";
    EXPECT_EQ(countOf(session->calls(), "pollSessions"), 1);
    ASSERT_EQ(publishes().size(), 1u);
    EXPECT_EQ(publishes()[0].method, "PATCH");
    EXPECT_EQ(state().lastPublishedEndpoint, protocol::Url::parse(publicURL()));
    // One heartbeat comes before the route work and one after it. They fail under different codes,
    // TR-HOST-003 and TR-HOST-004, as StageFailureTest shows.
    EXPECT_EQ(localStatusRequests().size(), 2u);
    EXPECT_TRUE(state().didCheckLegacyPrimary);
    EXPECT_TRUE(state().didAttemptTransferCleanup);

    // Now the router reports nothing new, so the second pass should load Caddy without a new
    // revision. Two seconds is the pause between passes, so a single advance starts the next one.
    portMapping->route.refreshedRoutes = false;
    clock.advance(2s);
    untilReady(2);
    EXPECT_EQ(route.calls.back(), "renewal 127.0.0.1");
    // The last entry is the closing renewal question, so the Caddy load of this pass is the one
    // before it.
    EXPECT_EQ(route.calls[route.calls.size() - 2], "caddy " + publicURL() + " none");
    EXPECT_EQ(publishes().size(), 1u);  // unchanged endpoint and name: no write
    // The tunnel and the session poll belong to the run and not to a pass: a second pass must
    // neither open another tunnel nor start a second poll.
    EXPECT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(countOf(session->calls(), "pollSessions"), 1);
    EXPECT_EQ(requestsTo(accountService, "/firestore").size(), 1u);  // the legacy record is looked at once
}

// During a session the status text never becomes the ready text, so readyCount() cannot tell when
// the pass is over. The error flag is set beforehand for that reason: the second heartbeat
// together with the cleared flag marks the end of the pass, and the text is read after that.
TEST_F(HostStartupPipelineTest, ReadyLeavesTheStatusOfASessionAlone) {
    beginSession(protocol::Uuid::random(), protocol::Uuid::random());
    state().statusMessage.set("Connected to Ada's iPhone");
    state().hasServiceError.set(true);
    start();
    runUntilAdvancing([&] { return localStatusRequests().size() == 2 && !state().hasServiceError.value(); });
    clock.drain();
    EXPECT_EQ(state().statusMessage.value(), "Connected to Ada's iPhone");
}

// The same pass as with a valid certificate, except that mapCertificatePort stands where
// releaseCertificatePort would be.
TEST_F(HostStartupPipelineTest, ACertificateDueKeepsPortEightyMapped) {
    route.needsRenewal = true;
    start();
    untilReady(1);
    EXPECT_EQ(portMapping->calls, (std::vector<std::string>{"refresh", "mapCertificatePort", "removeLegacyHTTPSMapping"}));
}

TEST_F(HostStartupPipelineTest, AMissingCertificateIsAwaitedBeforeTheFirstVerification) {
    // Caddy holds the certificate a second after its route was loaded; the host answers only
    // over TLS with it.
    route.needsRenewal = true;
    // Without refreshed routes the first load carries no new revision, so a repair would show as a
    // second "caddy " entry, which the count below would catch.
    portMapping->route.refreshedRoutes = false;
    std::optional<std::chrono::nanoseconds> loadedAt;
    // The second starts at the first question, not at the start of the test: if that comes at 3 s,
    // the certificate is missing until just before 4 s. Later questions keep the same start.
    route.certificateMissing = [&] {
        if (!loadedAt) loadedAt = clock.elapsed();
        return clock.elapsed() < *loadedAt + 1s;
    };
    // A verification sent too early gets the 503 and has to be repeated, so it would show in the
    // request count below.
    publicServer.setHandler([&](const http::CapturedRequest &) {
        return route.certificateMissing() ? ScriptedResponse::json(503, R"({"reason":"No certificate."})")
                                          : ScriptedResponse::json(200, "{}");
    });
    start();
    untilReady(1);
    // One verification, after the certificate; no repair, so Caddy was loaded once.
    EXPECT_EQ(publicServer.requests().size(), 1u);
    EXPECT_EQ(std::count_if(route.calls.begin(), route.calls.end(),
                            [](const std::string &c) { return c.rfind("caddy ", 0) == 0; }),
              1);
    EXPECT_EQ(portMapping->calls, (std::vector<std::string>{"refresh", "mapCertificatePort", "removeLegacyHTTPSMapping"}));
}

// A case is one pass: whether a certificate is due, how many public checks fail, and the exact
// router calls and error code that must follow.
struct RepairCase {
    const char *name;
    bool renewal;
    int failedVerifications;  // before the host answers
    std::vector<std::string> mappingCalls;
    std::optional<QString> code;  // shown after the pass; none: the pass completed
};

class PublicRouteRepair : public HostStartupPipelineTest, public ::testing::WithParamInterface<RepairCase> {};

// The first check gives up after two failures; the pass then maps port 80, loads Caddy with a new
// revision and checks again. With two failures the third request succeeds and the pass completes.
// With a hundred, the second check fails as well and the pass ends in TR-ROUTE-004.
TEST_P(PublicRouteRepair, MapsPortEightyReloadsCaddyAndChecksAgain) {
    const auto &c = GetParam();
    route.needsRenewal = c.renewal;
    portMapping->route.refreshedRoutes = false;
    int answered = 0;
    publicServer.setHandler([&](const http::CapturedRequest &) {
        // The counter goes up before the comparison, so a limit of 2 makes requests 1 and 2 fail
        // and request 3 succeed.
        return ++answered <= c.failedVerifications ? ScriptedResponse::json(503, R"({"reason":"Not yet."})")
                                                   : ScriptedResponse::json(200, "{}");
    });
    start();
    // Either outcome ends the wait, so the working and the failing cases share one body and the
    // checks below tell them apart.
    runUntilAdvancing([&] { return readyCount() == 1 || state().serviceErrorCode.value(); });
    // After the repair the port is released, or mapped again while a certificate is due, and this
    // happens even when the second check failed. What follows differs: removeLegacyHTTPSMapping
    // after success, reset after failure.
    EXPECT_EQ(portMapping->calls, c.mappingCalls);
    EXPECT_EQ(state().serviceErrorCode.value(), c.code);
    // The first check's failure is neither shown nor logged; the repair loads a new revision.
    EXPECT_EQ(route.calls[2], "caddy " + publicURL() + " none");
    ASSERT_GE(route.calls.size(), 4u);
    EXPECT_TRUE(route.calls[3].rfind("caddy " + publicURL() + " ", 0) == 0);
    EXPECT_NE(route.calls[3], "caddy " + publicURL() + " none");
    EXPECT_EQ(logCount("Host recovery required"), c.code ? 1 : 0);
    if (c.code) {
        EXPECT_EQ(state().serviceErrorMessage.value(), "Not yet.");
    }
    // The cap of 22 fits two attempts before the repair and twenty after it, the same limits
    // VerifyPublicRoute is run with. Two failures give min(3, 22) = 3 requests and a hundred give
    // min(101, 22) = 22.
    EXPECT_EQ(publicServer.requests().size(), static_cast<std::size_t>(std::min(c.failedVerifications + 1, 22)));
}

INSTANTIATE_TEST_SUITE_P(
    Pipeline, PublicRouteRepair,
    ::testing::Values(
        RepairCase{"WorksAndReleasesPortEighty", false, 2,
                   {"refresh", "mapCertificatePort", "releaseCertificatePort", "removeLegacyHTTPSMapping"}, std::nullopt},
        RepairCase{"WorksWhileACertificateIsDue", true, 2,
                   {"refresh", "mapCertificatePort", "mapCertificatePort", "removeLegacyHTTPSMapping"}, std::nullopt},
        RepairCase{"FailsAndReleasesPortEightyFirst", false, 100,
                   {"refresh", "mapCertificatePort", "releaseCertificatePort", "reset"}, QString("TR-ROUTE-004")},
        RepairCase{"FailsWhileACertificateIsDue", true, 100,
                   {"refresh", "mapCertificatePort", "mapCertificatePort", "reset"}, QString("TR-ROUTE-004")}),
    [](const auto &info) { return std::string(info.param.name); });

// Each stage's failure is shown with its code and the error's own text, with the retry notice.
struct StageCase {
    const char *name;
    // Runs before start(), so it may queue answers and replace handlers but finds no tunnel yet;
    // whatever needs one has to be put in a hook that runs later.
    std::function<void(HostStartupPipelineTest &)> breakIt;
    QString code;
    QString text;
};

class StageFailureTest : public HostStartupPipelineTest, public ::testing::WithParamInterface<StageCase> {};

TEST_P(StageFailureTest, ShowsTheStagesCodeAndTheErrorsTextAndRetries) {
    const auto &c = GetParam();
    // The fault has to be in place before start(), since a queued failure of the host services is
    // met at once.
    c.breakIt(*this);
    start();
    runUntilAdvancing([&] { return state().serviceErrorCode.value().has_value(); }, 10ms);
    EXPECT_TRUE(state().hasServiceError.value());
    EXPECT_EQ(state().serviceErrorCode.value(), c.code);
    EXPECT_EQ(state().serviceErrorMessage.value(), c.text);
    // Each case is the first failure of its run, so the notice names the first delay of the
    // ladder, 2 seconds, whatever the stage.
    EXPECT_EQ(state().statusMessage.value(), c.text + " Retrying automatically in 2 seconds.");
    // The code and the text are matched together in one line, and exactly one such line may exist:
    // a failure that is logged twice fails here.
    EXPECT_EQ(logCount("[" + c.code.toStdString() + "] Host recovery required: " + c.text.toStdString()), 1);
    EXPECT_EQ(readyCount(), 0);
}

// Builds the error body the servers send, with the reason the host is expected to show word for
// word. The reason is pasted into the JSON as it is, so it must not contain quotes or backslashes.
const auto kRejected = [](int status, const char *reason) {
    return ScriptedResponse::json(status, QByteArray(R"({"reason":")") + reason + "\"}");
};

INSTANTIATE_TEST_SUITE_P(
    Pipeline, StageFailureTest,
    ::testing::Values(
        StageCase{"HostServices",
                  [](HostStartupPipelineTest &t) {
                      // A queued answer serves one call of the operation; further calls get the
                      // fake's usual answer. This is why the ladder test below queues one failure
                      // for each start that has to fail.
                      t.hostServices.enqueue(Operation::start,
                                             FakeHostServiceControl::failedWith(std::runtime_error("The agent exited.")));
                  },
                  "TR-HOST-001", "The agent exited."},
        StageCase{"Enrolment",
                  [](HostStartupPipelineTest &t) {
                      // With no installation in the state, the pass has to enrol, which takes it
                      // to the control plane and the rejection below.
                      t.state().installation.set(std::nullopt);
                      t.controlPlane.setHandler([](const http::CapturedRequest &) {
                          return kRejected(500, "Enrolment is closed.");
                      });
                  },
                  "TR-HOST-002", "Enrolment is closed."},
        StageCase{"LocalHeartbeat", [](HostStartupPipelineTest &t) { t.localStatus = kRejected(503, "Not ready."); },
                  "TR-HOST-003", "Not ready."},
        StageCase{"RouterMapping",
                  [](HostStartupPipelineTest &t) {
                      // The expected text is taken from the error itself, so its wording can
                      // change without touching this table.
                      t.portMapping->failure = std::make_exception_ptr(MappingError::portOwned(20000, "TCP"));
                  },
                  "TR-ROUTE-001", QString::fromUtf8(MappingError::portOwned(20000, "TCP").what())},
        StageCase{"PublicURL", [](HostStartupPipelineTest &t) { t.portMapping->route.publicIPv4 = "bad host"; },
                  "TR-ROUTE-001", "The Mac published an invalid remote endpoint."},
        StageCase{"MediaRoute",
                  [](HostStartupPipelineTest &t) {
                      // The route fails after the mapping has succeeded, so the code moves on from
                      // TR-ROUTE-001 to TR-ROUTE-002.
                      t.route.routeFailure = std::make_exception_ptr(std::runtime_error("The Mac's public route is invalid."));
                  },
                  "TR-ROUTE-002", "The Mac's public route is invalid."},
        StageCase{"CaddyRoute",
                  [](HostStartupPipelineTest &t) {
                      // This error has the same text as the invalid public URL case above. The
                      // code alone tells the two apart: TR-ROUTE-001 for the address and
                      // TR-ROUTE-003 for the proxy.
                      t.route.caddyFailure = std::make_exception_ptr(
                          account::EndpointRegistryError(account::EndpointRegistryError::Case::invalidEndpoint));
                  },
                  "TR-ROUTE-003", "The Mac published an invalid remote endpoint."},
        StageCase{"Directory",
                  [](HostStartupPipelineTest &t) {
                      // The write fails while other requests get 404, an answer with which the
                      // pass still goes on to the directory write. The body of the 500 carries no
                      // reason, so the text shown is the error's own.
                      t.accountService.setHandler([](const http::CapturedRequest &r) {
                          if (r.method == "PATCH") return ScriptedResponse::json(500, "{}");
                          return ScriptedResponse::json(404, "{}");
                      });
                  },
                  "TR-FB-001", "Firebase returned an invalid endpoint record."},
        StageCase{"SecondHeartbeat",
                  [](HostStartupPipelineTest &t) {
                      // The request being answered is already in the list, so a size of 2 means
                      // the second heartbeat. The first one gets 200 and lets the pass reach its
                      // last stage.
                      t.controlPlane.setHandler([&t](const http::CapturedRequest &r) {
                          if (r.target.endsWith("/status") && t.localStatusRequests().size() == 2) {
                              return kRejected(503, "Gone again.");
                          }
                          return ScriptedResponse::json(200, "{}");
                      });
                  },
                  "TR-HOST-004", "Gone again."},
        StageCase{"DirectConnectionBranch",
                  [](HostStartupPipelineTest &t) {
                      // The tunnel is looked up when the hook runs, because none exists while the
                      // case is being set up. A direct route that fails because a peer connected
                      // in mid-pass has no code of its own and is shown as TR-HOST-000.
                      t.route.onRouteCommand = [&t] { t.tunnels.at(0)->peerConnected = true; };
                      t.hostServices.enqueue(Operation::applyDirectPeerRoute,
                                             FakeHostServiceControl::failedWith(std::runtime_error("No loopback route.")));
                  },
                  "TR-HOST-000", "No loopback route."},
        StageCase{"DirectRouteFallback",
                  [](HostStartupPipelineTest &t) {
                      // Here the direct route is the fallback for a missing mapping, so its
                      // failure has a code of its own, TR-ROUTE-005, and the text joins both
                      // causes: the mapping error first, then the reason the fallback failed.
                      t.portMapping->failure = std::make_exception_ptr(MappingError(MappingError::Case::gatewayNotFound));
                      t.hostServices.enqueue(Operation::applyDirectPeerRoute,
                                             FakeHostServiceControl::failedWith(std::runtime_error("No loopback route.")));
                  },
                  "TR-ROUTE-005",
                  QString::fromUtf8(MappingError(MappingError::Case::gatewayNotFound).what()) +
                      " Direct ICE/STUN fallback: No loopback route."},
        StageCase{"DirectRouteDirectory",
                  [](HostStartupPipelineTest &t) {
                      // The fallback itself works here, but it has an endpoint to publish, so the
                      // failing write surfaces under the directory's code and not under that of
                      // the route.
                      t.portMapping->failure = std::make_exception_ptr(MappingError(MappingError::Case::gatewayNotFound));
                      t.portMapping->unmapped = protocol::Url::parse("https://198.51.100.2:21234");
                      t.accountService.setHandler([](const http::CapturedRequest &r) {
                          if (r.method == "PATCH") return ScriptedResponse::json(500, "{}");
                          return ScriptedResponse::json(404, "{}");
                      });
                  },
                  "TR-FB-001", "Firebase returned an invalid endpoint record."},
        StageCase{"AnotherForbiddenReason",
                  [](HostStartupPipelineTest &t) { t.localStatus = kRejected(403, "Device is disabled."); },
                  "TR-HOST-003", "Device is disabled."}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostStartupPipelineTest, PublicVerificationFailureIsReportedUnderItsOwnCode) {
    // This answer stays the same for each request, so the check after the repair fails like the
    // one before it, and the code appears after both.
    publicStatus = ScriptedResponse::json(503, R"({"reason":"Caddy is not there."})");
    start();
    runUntilAdvancing([&] { return state().serviceErrorCode.value().has_value(); });
    EXPECT_EQ(state().serviceErrorCode.value(), "TR-ROUTE-004");
    EXPECT_EQ(state().serviceErrorMessage.value(), "Caddy is not there.");
}

TEST_F(HostStartupPipelineTest, RetriesOnTheLadderAndACompletePassStartsItAgain) {
    // Six failures are enough for the six delays: the first is used by start() and the other five
    // by the retries after 2, 5, 15, 30 and 60 seconds. The retry after the second 60 seconds
    // finds the queue empty and succeeds.
    for (int i = 0; i < 6; ++i) {
        hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
    }
    start();
    const auto starts = [&] { return countOf(hostServices.operations(), Operation::start); };
    for (const int delay : {2, 5, 15, 30, 60, 60}) {
        SCOPED_TRACE(delay);
        const int before = starts();
        EXPECT_EQ(state().statusMessage.value(), "Down. Retrying automatically in " + QString::number(delay) + " seconds.");
        // Starts and resets go up together: in the first round both are 1, in the sixth both are
        // 6.
        EXPECT_EQ(countOf(portMapping->calls, "reset"), before);  // a new gateway discovery after each failure
        // Stopping one millisecond short shows that the retry does not come early, and the last
        // millisecond shows that it does not come late.
        clock.advance(std::chrono::seconds(delay) - 1ms);
        EXPECT_EQ(starts(), before);
        clock.advance(1ms);
        EXPECT_EQ(starts(), before + 1);
    }
    untilReady(1);
    // This start belongs to the regular next pass, 2 seconds after the complete one. It fails for
    // the seventh time in the run but is announced with 2 seconds and not 60, so the complete pass
    // did take the ladder back to its beginning.
    hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
    clock.advance(2s);
    EXPECT_EQ(state().statusMessage.value(), "Down. Retrying automatically in 2 seconds.");
}

// The second pass gets through the host services, where the first one failed, and then fails at
// the media route. Its delay is 5 seconds and not 2: getting further than before does not restart
// the ladder.
TEST_F(HostStartupPipelineTest, FailuresAtDifferentStagesClimbOneLadder) {
    hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
    start();
    EXPECT_EQ(state().serviceErrorCode.value(), "TR-HOST-001");
    route.routeFailure = std::make_exception_ptr(std::runtime_error("No route."));
    clock.advance(2s);
    // The wait names the new code, because an error from the first pass is already on record and a
    // test for any code could not tell the two apart.
    runUntilAdvancing([&] { return state().serviceErrorCode.value() == "TR-ROUTE-002"; }, 10ms);
    EXPECT_EQ(state().statusMessage.value(), "No route. Retrying automatically in 5 seconds.");
}

TEST_F(HostStartupPipelineTest, AnOpenDirectConnectionKeepsTheLoopbackRoute) {
    start();
    untilReady(1);
    // Both sizes are taken after the first complete pass, so the checks below measure the two
    // later passes alone.
    const auto routeCalls = route.calls.size();
    const auto mappingCalls = portMapping->calls.size();
    tunnels.at(0)->peerConnected = true;
    for (int pass = 0; pass < 2; ++pass) {
        clock.advance(2s);
        // The operation is recorded before the pass has finished, so the status text is awaited
        // with it. The drain then runs what is left of the pass before the clock moves again.
        runUntilAdvancing([&] { return countOf(hostServices.operations(), Operation::applyDirectPeerRoute) == pass + 1 &&
                                     state().statusMessage.value() == kReadyForDirectPeer; });
        clock.drain();
    }
    // The router is still refreshed, but neither the media route nor Caddy are touched.
    EXPECT_EQ(route.calls.size(), routeCalls);
    // Two passes add two entries, one refresh each. As the last entry is a refresh, no certificate
    // or legacy mapping call followed it.
    EXPECT_EQ(portMapping->calls.size(), mappingCalls + 2);
    EXPECT_EQ(portMapping->calls.back(), "refresh");
    EXPECT_EQ(publicServer.requests().size(), 1u);
}

TEST_F(HostStartupPipelineTest, ADirectConnectionOpeningDuringThePassIsNotBrokenByTheRouteCommand) {
    // The controller connects while the pass is already past its first look at the tunnel.
    route.onRouteCommand = [this] { tunnels.at(0)->peerConnected = true; };
    start();
    runUntilAdvancing([&] { return state().statusMessage.value() == kReadyForDirectPeer; });
    clock.drain();
    // The flag flips inside the route command, and no finished command may be on record after
    // that. The list itself need not be empty, since questions about renewal are recorded in it
    // too; hence the prefix test.
    EXPECT_FALSE(hasPrefix(route.calls, "route "));
    EXPECT_FALSE(hasPrefix(route.calls, "caddy "));
    EXPECT_EQ(countOf(hostServices.operations(), Operation::applyDirectPeerRoute), 1);
    EXPECT_TRUE(publicServer.requests().empty());
    EXPECT_FALSE(state().hasServiceError.value());
}

TEST_F(HostStartupPipelineTest, NoAutomaticMappingFallsBackToTheDirectRouteWithoutAnError) {
    portMapping->failure = std::make_exception_ptr(MappingError::automaticMappingUnavailable("no UPnP", "no PCP"));
    start();
    runUntilAdvancing([&] { return state().statusMessage.value() == kReadyForDirectPeer; });
    clock.drain();
    EXPECT_FALSE(state().hasServiceError.value());
    // A reset follows a failure, so a count of zero shows that the fallback is not treated as one.
    EXPECT_EQ(countOf(portMapping->calls, "reset"), 0);
    EXPECT_TRUE(route.calls.empty());
    // It goes on every 2 s through the mapping and the fallback, and the ladder starts afresh.
    clock.advance(2s);
    runUntilAdvancing([&] { return countOf(hostServices.operations(), Operation::applyDirectPeerRoute) == 2; });
    clock.drain();
    clock.advance(2s);
    runUntilAdvancing([&] { return countOf(hostServices.operations(), Operation::applyDirectPeerRoute) == 3; });
    clock.drain();
    // Three fallback passes have gone by. Had they counted as failures, this one would be the
    // fourth and be announced with 30 seconds; 2 seconds shows that they did not climb the ladder.
    hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
    runUntilAdvancing([&] { return state().serviceErrorCode.value().has_value(); });
    EXPECT_EQ(state().statusMessage.value(), "Down. Retrying automatically in 2 seconds.");
}

// Without a public route the host is listed all the same: its record names the endpoint its
// public route would have, written when that or the name changes, as the public route does.
TEST_F(HostStartupPipelineTest, TheDirectRoutePublishesTheEndpointThePublicRouteWouldHave) {
    portMapping->failure = std::make_exception_ptr(MappingError::automaticMappingUnavailable("no UPnP", "no PCP"));
    portMapping->unmapped = protocol::Url::parse("https://198.51.100.2:21234");
    start();
    // The ready text and the publication are awaited together, so the checks below do not depend
    // on which of them comes first.
    runUntilAdvancing([&] {
        return state().statusMessage.value() == kReadyForDirectPeer && state().lastPublishedEndpoint == portMapping->unmapped;
    });
    ASSERT_EQ(publishes().size(), 1u);
    ASSERT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnels[0]->publicRoute, false) << "controllers are told that no public route answers";
    const auto body = protocol::Json::parse(publishes()[0].body.toStdString());
    EXPECT_TRUE(publishes()[0].target.endsWith("/v1/me/hosts/" + QByteArray::fromStdString(kHostA.toLowerString())));
    const auto &fields = body["fields"];
    // The record uses Firestore's typed values, where each field wraps its value in an object
    // named after the type. Integers travel as strings there, so the schema version is compared
    // with "2" and not with the number.
    EXPECT_EQ(fields["endpoint"]["stringValue"], "https://198.51.100.2:21234");
    EXPECT_EQ(fields["hostDeviceId"]["stringValue"], kHostA.toLowerString());
    EXPECT_TRUE(fields["displayName"]["stringValue"].is_string());
    EXPECT_EQ(fields["schemaVersion"]["integerValue"], "2");
    EXPECT_FALSE(state().hasServiceError.value());

    // The next pass finds the same endpoint and writes nothing; a new address is written.
    clock.advance(2s);
    // Each pass asks for the unmapped endpoint once, so the count serves as a pass counter: 2
    // here, 3 for the new address and 4 for the pass without one. The drain afterwards gives a
    // wrong write the chance to happen before the writes are counted.
    runUntilAdvancing([&] { return countOf(portMapping->calls, "unmappedEndpoint") == 2; });
    clock.drain();
    EXPECT_EQ(publishes().size(), 1u);
    portMapping->unmapped = protocol::Url::parse("https://198.51.100.9:21234");
    clock.advance(2s);
    runUntilAdvancing([&] { return state().lastPublishedEndpoint == portMapping->unmapped; });
    EXPECT_EQ(publishes().size(), 2u);

    // When nothing names the address, the record stays as it is and the host stays ready.
    portMapping->unmapped.reset();
    clock.advance(2s);
    runUntilAdvancing([&] { return countOf(portMapping->calls, "unmappedEndpoint") == 4; });
    clock.drain();
    EXPECT_EQ(publishes().size(), 2u);
    EXPECT_EQ(state().statusMessage.value(), kReadyForDirectPeer);
    EXPECT_FALSE(state().hasServiceError.value());
}

TEST_F(HostStartupPipelineTest, AnOwnershipConflictStopsHostingAndNamesThePreviousOwner) {
    // The installation is stored as JSON text under an account name scoped to the signed-in user,
    // so another user's entry would have a different name.
    HostAppModelAccess::context(host()).credentialStore.save(
        QByteArray::fromStdString(protocol::dumpJson(kInstallationA.toJson())), HostEnrolment::scopedAccount("user-a"));
    // Status 403 alone is not an ownership conflict. With another reason, such as "Device is
    // disabled.", the same status stays an ordinary TR-HOST-003 failure with retries, as in the
    // stage table above.
    localStatus = kRejected(403, "Device belongs to a different account.");
    accountService.setHandler([](const http::CapturedRequest &r) {
        if (r.target.endsWith("/previous-owner/user")) {
            return ScriptedResponse::json(200, R"({"user":{"uid":"user-b","email":"bob@example.com"}})");
        }
        return ScriptedResponse::json(200, "{}");
    });
    start();
    // The email is the last thing to arrive, since it needs a request of its own after the
    // conflict has been found.
    runUntilAdvancing([&] { return state().previousOwnerEmail.value().has_value(); });
    clock.drain();
    EXPECT_TRUE(state().ownershipConflict.value());
    EXPECT_TRUE(state().hasServiceError.value());
    EXPECT_EQ(state().serviceErrorCode.value(), "TR-OWN-001");
    // The conflict sets a code but no separate error message; its explanation is in the status
    // text alone, with no retry notice.
    EXPECT_EQ(state().serviceErrorMessage.value(), std::nullopt);
    EXPECT_EQ(state().statusMessage.value(),
              "[TR-OWN-001] This Mac is linked to another account. Remove the previous link to use it with this account.");
    EXPECT_EQ(state().previousOwnerEmail.value(), "bob@example.com");
    const auto lookups = requestsTo(accountService, "/tolvanRemoteAccess/v1/hosts/previous-owner/user");
    ASSERT_EQ(lookups.size(), 1u);
    // The body is compared as parsed JSON, so spacing does not matter, but a missing or additional
    // field fails the check.
    EXPECT_EQ(protocol::parseJson(lookups[0].body.toStdString()),
              (protocol::Json{{"hostDeviceId", kHostA.toLowerString()}, {"hostCredential", "credential-a"}}));
    EXPECT_EQ(lookups[0].header("Authorization"), "Bearer token-of-user-a");
    // Nothing of the run goes on: no session poll, no tunnel, no retry, no reset, no log line.
    EXPECT_FALSE(session->isPolling());
    EXPECT_EQ(state().directPeerTunnel, nullptr);
    // The fixture still holds the tunnel after the state has let go of it, which is what makes the
    // number of stops readable here.
    EXPECT_EQ(tunnels.at(0)->stops(), 1);
    EXPECT_EQ(logCount("Host recovery required"), 0);
    const auto starts = countOf(hostServices.operations(), Operation::start);
    // Five minutes is well beyond the longest delay of the ladder, 60 seconds, so a retry left
    // behind would have fired by now.
    clock.advance(300s);
    EXPECT_EQ(countOf(hostServices.operations(), Operation::start), starts);
    EXPECT_EQ(countOf(portMapping->calls, "reset"), 0);
    EXPECT_TRUE(state().serviceTask->hasEnded());
}

TEST_F(HostStartupPipelineTest, ThePreviousOwnerIsNotShownWhenItIsTheSignedInUser) {
    HostAppModelAccess::context(host()).credentialStore.save(
        QByteArray::fromStdString(protocol::dumpJson(kInstallationA.toJson())), HostEnrolment::scopedAccount("user-a"));
    localStatus = kRejected(403, "Device belongs to a different account.");
    accountService.setHandler([](const http::CapturedRequest &) {
        return ScriptedResponse::json(200, R"({"user":{"uid":"user-a","email":"ada@example.com"}})");
    });
    start();
    // Two waits are needed because the check below is for an absent value: it would also pass
    // before the lookup was answered. The first wait shows that the lookup was sent and the second
    // that the run has ended.
    runUntilAdvancing([&] { return !requestsTo(accountService, "/tolvanRemoteAccess/v1/hosts/previous-owner/user").empty(); });
    runUntilAdvancing([&] { return state().serviceTask->hasEnded(); });
    EXPECT_TRUE(state().ownershipConflict.value());
    EXPECT_EQ(state().previousOwnerEmail.value(), std::nullopt);
}

// Stopping or signing out while the pipeline waits ends it without a word.
struct CancelCase {
    const char *name;
    std::function<void(HostStartupPipelineTest &)> hold;  // makes one step wait 1 s of virtual time
    // Tells that the pipeline has reached the held step and is waiting in it, so the interruption
    // lands inside the step and not before it.
    std::function<bool(HostStartupPipelineTest &)> waiting;
    bool signOut;  // else the service task is cancelled
};

class PipelineCancellation : public HostStartupPipelineTest, public ::testing::WithParamInterface<CancelCase> {};

TEST_P(PipelineCancellation, EndsSilently) {
    const auto &c = GetParam();
    c.hold(*this);
    start();
    runUntilAdvancing([&] { return c.waiting(*this); });
    // Set in the two publication cases, where the PATCH has already been sent when the
    // interruption comes and cannot be taken back.
    const bool publishWaitsBefore = !publishes().empty();
    // The totals are taken while the step is held. Any later call or request, to whichever fake,
    // makes them grow.
    const auto calls = portMapping->calls.size() + route.calls.size() + hostServices.calls().size();
    const auto requests = controlPlane.requests().size() + publicServer.requests().size() + accountService.requests().size();
    if (c.signOut) {
        // Signing out is played by changing the user and nothing else: the task is not cancelled,
        // so the pipeline has to notice by itself that it now runs for the wrong user.
        state().authenticatedUserID = "user-b";
    } else {
        state().serviceTask->cancel();
    }
    runUntilAdvancing([&] { return state().serviceTask->hasEnded(); });
    // The wait is longer than the longest retry delay, so that a pipeline which had scheduled
    // another pass would show itself in the counts below.
    clock.advance(300s);
    clock.drain();
    EXPECT_EQ(state().serviceErrorCode.value(), std::nullopt);
    EXPECT_EQ(readyCount(), 0);
    EXPECT_EQ(logCount("Host recovery required"), 0);
    // A stopped pipeline does nothing after the held step; one whose user signed out goes at most
    // to its next check, and publishes nothing.
    if (!c.signOut) {
        EXPECT_EQ(portMapping->calls.size() + route.calls.size() + hostServices.calls().size(), calls);
        EXPECT_EQ(controlPlane.requests().size() + publicServer.requests().size() + accountService.requests().size(),
                  requests);
    }
    // This holds for both kinds of interruption: the pass is neither repeated nor retried.
    EXPECT_EQ(countOf(hostServices.operations(), Operation::start), 1);
    // A user who signs out before the publication must not have the endpoint published. Where the
    // PATCH was already under way, the check does not apply.
    EXPECT_FALSE(c.signOut && !publishWaitsBefore && publishes().size() > 0);
}

// The answer is queued unfinished, which leaves the start pending. The timer keeps a copy and
// completes it a second later, so the order matters little as long as both refer to the same
// answer.
const auto holdStart = [](HostStartupPipelineTest &t) {
    FakeHostServiceControl::Answer answer;
    t.hostServices.enqueue(Operation::start, answer);
    t.clock.startTimer(1s, [answer]() mutable { answer.complete(false); });
};
const auto startWaits = [](HostStartupPipelineTest &t) { return t.hostServices.calls().size() == 1; };
// The delay applies to the answer, not to the request. The request is therefore on record while
// the pipeline waits, which is what the matching condition below looks for.
const auto holdLocalStatus = [](HostStartupPipelineTest &t) { t.localStatus = ScriptedResponse::json(200, "{}").after(1s); };
const auto statusWaits = [](HostStartupPipelineTest &t) { return t.localStatusRequests().size() == 1; };
const auto holdVerification = [](HostStartupPipelineTest &t) { t.publicStatus = ScriptedResponse::json(200, "{}").after(1s); };
const auto verificationWaits = [](HostStartupPipelineTest &t) { return t.publicServer.requests().size() == 1; };
// Just the write is delayed. Other requests are answered at once with 404, so the pass gets as far
// as the publication before it is held.
const auto holdPublish = [](HostStartupPipelineTest &t) {
    t.accountService.setHandler([](const http::CapturedRequest &r) {
        if (r.method == "PATCH") return ScriptedResponse::json(200, "{}").after(1s);
        return ScriptedResponse::json(404, "{}");
    });
};
// Repeats the test for PATCH because publishes() is protected and a lambda outside the class
// cannot call it.
const auto publishWaits = [](HostStartupPipelineTest &t) {
    return std::any_of(t.accountService.requests().begin(), t.accountService.requests().end(),
                       [](const auto &r) { return r.method == "PATCH"; });
};
const auto holdRetry = [](HostStartupPipelineTest &t) {
    t.hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
};
const auto retryWaits = [](HostStartupPipelineTest &t) { return t.state().serviceErrorCode.value().has_value(); };

INSTANTIATE_TEST_SUITE_P(
    Pipeline, PipelineCancellation,
    ::testing::Values(CancelCase{"StoppedDuringHostServices", holdStart, startWaits, false},
                      CancelCase{"SignedOutDuringHostServices", holdStart, startWaits, true},
                      CancelCase{"StoppedDuringTheHeartbeat", holdLocalStatus, statusWaits, false},
                      CancelCase{"SignedOutDuringTheHeartbeat", holdLocalStatus, statusWaits, true},
                      CancelCase{"StoppedDuringVerification", holdVerification, verificationWaits, false},
                      CancelCase{"SignedOutDuringVerification", holdVerification, verificationWaits, true},
                      CancelCase{"StoppedDuringPublication", holdPublish, publishWaits, false},
                      CancelCase{"SignedOutDuringPublication", holdPublish, publishWaits, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostStartupPipelineTest, StoppingDuringTheRetryWaitEndsThePipeline) {
    hostServices.enqueue(Operation::start, FakeHostServiceControl::failedWith(std::runtime_error("Down.")));
    start();
    ASSERT_EQ(state().serviceErrorCode.value(), "TR-HOST-001");
    state().serviceTask->cancel();
    // The clock is not advanced before the check, so the task has to leave its 2 second wait when
    // it is cancelled and may not sit it out.
    clock.drain();
    EXPECT_TRUE(state().serviceTask->hasEnded());
    clock.advance(300s);
    EXPECT_EQ(countOf(hostServices.operations(), Operation::start), 1);
}

TEST_F(HostStartupPipelineTest, AFailureFoundAfterSignOutShowsNothing) {
    // The failure is already on its way when the user signs out, and it arrives afterwards. Unlike
    // the cancellation cases, which switch to another user, this one leaves no user at all.
    localStatus = kRejected(503, "Not ready.").after(1s);
    start();
    runUntilAdvancing([&] { return localStatusRequests().size() == 1; });
    state().authenticatedUserID.reset();
    clock.advance(1s);
    runUntilAdvancing([&] { return state().serviceTask->hasEnded(); });
    EXPECT_EQ(state().serviceErrorCode.value(), std::nullopt);
    EXPECT_EQ(countOf(portMapping->calls, "reset"), 0);
}

// The verification on its own: attempts half a second apart, the last error in its stage.
struct VerifyCase {
    const char *name;
    int failures;
    int attempts;
    bool succeeds;
    // The least virtual time the attempts take: half a second between two of them and none after
    // the last. Twenty failing attempts have 19 pauses, 19 × 500 ms = 9500 ms.
    std::chrono::milliseconds waited;
};

class VerifyPublicRoute : public HostStartupPipelineTest, public ::testing::WithParamInterface<VerifyCase> {};

TEST_P(VerifyPublicRoute, AsksUntilTheHostAnswers) {
    const auto &c = GetParam();
    int answered = 0;
    publicServer.setHandler([&](const http::CapturedRequest &) {
        return ++answered <= c.failures ? ScriptedResponse::json(502, R"({"reason":"Bad gateway."})")
                                        : ScriptedResponse::json(200, R"({"pendingSession":null})");
    });
    // The verification is called directly, without start(), so the attempts counted below are its
    // own and no repair interferes.
    const auto client = HostAppModelAccess::context(host()).controlPlaneAt(*protocol::Url::parse(publicURL()));
    std::optional<std::exception_ptr> failure;
    bool done = false;
    const auto began = clock.elapsed();
    // This lambda is a coroutine that captures by reference. Its captures live in the closure and
    // not in the coroutine frame, so the closure needs a name and has to outlive the run; calling
    // a temporary one would leave the coroutine with dangling captures after its first suspension.
    auto verify = [&]() -> QCoro::Task<> {
        try {
            co_await startup().verifyPublicRoute({}, client, kInstallationA, c.attempts);
        } catch (...) {
            // The exception is kept and examined after the wait, outside the coroutine, and done
            // is set on both paths so that a failure cannot leave the loop waiting.
            failure = std::current_exception();
        }
        done = true;
    };
    auto running = verify();
    runUntilAdvancing([&] { return done; }, 50ms);
    // The attempts stop at the first answer or at the limit, whichever comes first: one failure
    // with a limit of 2 gives min(2, 2) = 2 requests, and thirty failures with a limit of 20 give
    // min(31, 20) = 20.
    EXPECT_EQ(publicServer.requests().size(), static_cast<std::size_t>(std::min(c.failures + 1, c.attempts)));
    // A lower bound, because the clock is moved in steps and may pass the exact moment.
    EXPECT_GE(clock.elapsed() - began, c.waited);
    EXPECT_EQ(!failure, c.succeeds);
    if (failure) {
        try {
            // Rethrowing is the way to get at the type behind an exception_ptr. An exception of
            // another type is not caught here and leaves the test body, which GoogleTest reports
            // as a failure.
            std::rethrow_exception(*failure);
        } catch (const HostStageError &e) {
            EXPECT_EQ(e.stage(), HostFailureStage::publicVerification);
            EXPECT_EQ(e.userText(), "Bad gateway.");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Pipeline, VerifyPublicRoute,
                         ::testing::Values(VerifyCase{"FirstAnswer", 0, 2, true, 0ms},
                                           VerifyCase{"SecondAnswer", 1, 2, true, 500ms},
                                           VerifyCase{"BothFail", 5, 2, false, 500ms},
                                           VerifyCase{"TwentyFail", 30, 20, false, 9500ms}),
                         [](const auto &info) { return std::string(info.param.name); });

// The table fixes each code in both directions, so a stage that is renumbered, or two stages that
// share a code, fail here. A new stage needs a row of its own to be covered.
TEST(HostFailureStages, CodesAreFixedAndReadBack) {
    const std::vector<std::pair<HostFailureStage, const char *>> codes{
        {HostFailureStage::unknown, "TR-HOST-000"},           {HostFailureStage::hostServices, "TR-HOST-001"},
        {HostFailureStage::installation, "TR-HOST-002"},      {HostFailureStage::localHeartbeat, "TR-HOST-003"},
        {HostFailureStage::postRouteHeartbeat, "TR-HOST-004"}, {HostFailureStage::routeMapping, "TR-ROUTE-001"},
        {HostFailureStage::liveKitRoute, "TR-ROUTE-002"},      {HostFailureStage::tlsProxy, "TR-ROUTE-003"},
        {HostFailureStage::publicVerification, "TR-ROUTE-004"}, {HostFailureStage::directPeerRoute, "TR-ROUTE-005"},
        {HostFailureStage::firebaseDirectory, "TR-FB-001"},    {HostFailureStage::firebaseLegacyCleanup, "TR-FB-002"},
        {HostFailureStage::sessionConnect, "TR-SESSION-001"},  {HostFailureStage::mediaRecovery, "TR-SESSION-002"},
        {HostFailureStage::ownershipConflict, "TR-OWN-001"},   {HostFailureStage::manualRefresh, "TR-REFRESH-001"}};
    for (const auto &[stage, code] : codes) {
        EXPECT_EQ(diagnosticCode(stage), code);
        EXPECT_EQ(hostFailureStage(code), stage);
    }
    // Reading back is an exact match: the empty string, a number that is not assigned, lower case
    // and a trailing space each give no stage, and none of them falls back to unknown.
    for (const char *other : {"", "TR-HOST-005", "tr-host-000", "TR-HOST-000 "}) EXPECT_EQ(hostFailureStage(other), std::nullopt);
}

}  // namespace
}  // namespace tolvan::host::testing

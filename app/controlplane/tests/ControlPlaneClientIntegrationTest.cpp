// The control plane driven through the application's own ControlPlaneClient, as hosts and
// controllers drive it: every response must read as the client's records.
#include "support/ControlPlaneFixture.h"

#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "controlplane/ControlPlaneClient.h"
#include "http/NetworkHttpClient.h"

namespace tolvan::controlplane::testing {
namespace {

using async::runTask;
using protocol::ControlPlaneClient;
using protocol::ControlPlaneClientError;
using protocol::Uuid;

// Sends every request with these headers added, as a forwarding hop in front of the service does.
class MarkingHttpClient final : public http::HttpClient {
public:
    // `marks` may be empty, in which case requests pass through as they came.
    MarkingHttpClient(std::shared_ptr<http::HttpClient> inner, http::HttpHeaders marks)
        : m_inner(std::move(inner)), m_marks(std::move(marks)) {}
    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        // The marks are appended after the request's own headers and not merged with them, so a
        // name that is already there would be sent twice.
        request.headers.insert(request.headers.end(), m_marks.begin(), m_marks.end());
        return m_inner->send(std::move(request), stop);
    }

private:
    std::shared_ptr<http::HttpClient> m_inner;
    http::HttpHeaders m_marks;
};

// Talks to the running service over loopback HTTP. `m_token` is the identity of whoever signed in
// last; the clients made here read it at call time.
class ControlPlaneThroughClient : public ControlPlaneFixture {
protected:
    // `marks`: headers that every request carries.
    ControlPlaneClient client(http::HttpHeaders marks = {}) {
        // The lambda captures the fixture and not a token, so a later signIn also changes the
        // account of clients that already exist.
        auto provider = [this](std::stop_token) -> QCoro::Task<std::string> { co_return std::string(m_token); };  // a copy: co_return moves
        std::shared_ptr<http::HttpClient> session = m_session;
        if (!marks.empty()) session = std::make_shared<MarkingHttpClient>(m_session, std::move(marks));
        // The port is fixed in the base URL at this moment; a test that restarts the service
        // therefore calls client() again.
        return ControlPlaneClient(*protocol::Url::parse("http://127.0.0.1:" + std::to_string(port())), std::nullopt,
                                  session, protocol::AccountTokenProvider(provider));
    }
    void signIn(const std::string &user) { m_token = m_identity.token(user); }
    std::uint16_t port() const { return m_http->port(); }

    // Runs a call that must be refused and hands back its error. Exceptions of other types pass
    // through to the test. After an unexpected success the returned error has status 0, so a check
    // for a 4xx status fails as well.
    template <class T>
    ControlPlaneClientError rejection(QCoro::Task<T> task) {
        try {
            runTask(std::move(task));
        } catch (const ControlPlaneClientError &e) {
            return e;
        }
        ADD_FAILURE() << "the call succeeded";
        return ControlPlaneClientError::invalidResponse();
    }

    // Must stay above `m_session`, whose initialiser uses it: members are initialised in the order
    // of declaration.
    async::SystemClock m_clock;
    std::shared_ptr<http::NetworkHttpClient> m_session = std::make_shared<http::NetworkHttpClient>(m_clock);
    std::string m_token;
    // Default-constructed, so it has no stop source and the calls given it cannot be cancelled.
    std::stop_token m_stop;
};

TEST_F(ControlPlaneThroughClient, HostAndControllerMeetInASession) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    runTask(cp.bindDevice(m_stop, host.credential));
    const auto controller = runTask(cp.enrollClient(m_stop, "Alice's iPad"));
    runTask(cp.bindDevice(m_stop, controller.credential));

    // The host has not polled its status yet and so counts as offline. The poll below is all that
    // lies between this refusal and the grant of the same request.
    const auto offline = rejection(cp.requestSession(m_stop, host.hostDeviceId, controller.credential));
    EXPECT_EQ(offline.statusCode(), 409);
    EXPECT_EQ(offline.reason(), "This Mac is offline.");

    const auto idle = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));
    // An idle host gets an empty list and not a missing one, so both the optional and its content
    // are checked.
    ASSERT_TRUE(idle.authorizedSessionIds);
    EXPECT_TRUE(idle.authorizedSessionIds->empty());

    const auto granted = runTask(cp.requestSession(m_stop, host.hostDeviceId, controller.credential));
    EXPECT_EQ(granted.liveKitURL, "ws://127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(granted.clientDeviceId, controller.clientDeviceId);
    ASSERT_TRUE(granted.sessionCredential);

    // Passing true claims the pending session. The same poll repeated below finds none, so a
    // session is handed to the host once.
    const auto claimed = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true));
    ASSERT_TRUE(claimed.pendingSession);
    EXPECT_EQ(claimed.pendingSession->sessionId, granted.sessionId);
    EXPECT_EQ(claimed.pendingSession->clientDisplayName, "Alice's iPad");
    EXPECT_FALSE(runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true)).pendingSession);

    const auto listed = runTask(cp.onlineHosts(m_stop, std::nullopt));
    ASSERT_EQ(listed.hosts.size(), 1u);
    EXPECT_EQ(listed.hosts[0].hostDeviceId, host.hostDeviceId);
    EXPECT_EQ(listed.hosts[0].isBusy, true);

    // Ending takes the credential that came with the session, not the controller's device
    // credential.
    const auto ended = runTask(cp.endSession(m_stop, granted.sessionId, *granted.sessionCredential));
    EXPECT_EQ(ended.sessionId, granted.sessionId);
    const auto after = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true));
    EXPECT_EQ(after.authorizedSessionIds, std::vector<Uuid>{});

    const auto page = runTask(cp.connectionHistory(m_stop, host.hostDeviceId, host.credential, 0));
    ASSERT_EQ(page.sessions.size(), 1u);
    EXPECT_EQ(page.sessions[0].sessionId, granted.sessionId);
    EXPECT_EQ(page.sessions[0].deviceId, controller.clientDeviceId);
    EXPECT_FALSE(page.nextCursor);
    // Asking from the entry's own cursor returns nothing: the entry a cursor belongs to is not
    // sent again.
    EXPECT_TRUE(runTask(cp.connectionHistory(m_stop, host.hostDeviceId, host.credential, page.sessions[0].cursor))
                    .sessions.empty());
}

// All rows connect over loopback, so the peer address cannot tell them apart. Either forwarding
// header makes the route public; without one it is direct.
TEST_F(ControlPlaneThroughClient, TheHostLearnsWhichRouteEachSessionWasAskedOver) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    const auto controller = runTask(cp.enrollClient(m_stop, "Alice's iPad"));
    // Brings the host online; without a poll the session requests would be refused with 409.
    runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));

    struct Row {
        const char *name;
        http::HttpHeaders marks;
        protocol::RequestRoute route;
    };
    const Row rows[] = {
        {"through the public route", {{"X-Forwarded-For", "203.0.113.7"}}, protocol::RequestRoute::publicRoute},
        {"with a standard forwarding mark", {{"Forwarded", "for=203.0.113.7"}}, protocol::RequestRoute::publicRoute},
        {"from the Mac itself, unmarked", {}, protocol::RequestRoute::direct},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The request alone carries the marks. The host claims through the unmarked `cp`, so the
        // reported route must come from the request and not from the claim.
        const auto granted = runTask(client(row.marks).requestSession(m_stop, host.hostDeviceId, controller.credential));
        const auto claimed = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true));
        ASSERT_TRUE(claimed.pendingSession);
        EXPECT_EQ(claimed.pendingSession->sessionId, granted.sessionId);
        EXPECT_EQ(claimed.pendingSession->requestRoute, row.route);
        // Closes the row's session, so that the next row does not start with one still open.
        runTask(cp.endSession(m_stop, granted.sessionId, *granted.sessionCredential));
    }

    // The route is kept with the session: a restart of the service between request and claim keeps it.
    const auto direct = runTask(cp.requestSession(m_stop, host.hostDeviceId, controller.credential));
    m_process->kill();
    startService();
    // A new client is needed here to pick up the port of the restarted service.
    const auto after = runTask(client().hostStatus(m_stop, host.hostDeviceId, host.credential, true));
    ASSERT_TRUE(after.pendingSession);
    EXPECT_EQ(after.pendingSession->sessionId, direct.sessionId);
    EXPECT_EQ(after.pendingSession->requestRoute, protocol::RequestRoute::direct);
}

TEST_F(ControlPlaneThroughClient, AnotherAccountMeetsTheOwnershipConflictAndTakesTheMacOver) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));

    // `cp` is kept on purpose: from here its provider hands out the second account's token, while
    // the host credential stays the same.
    signIn("bob");
    const auto conflict = rejection(cp.bindDevice(m_stop, host.credential));
    EXPECT_EQ(conflict.statusCode(), 403);
    EXPECT_EQ(conflict.reason(), "Device belongs to a different account.");
    // The first call asks about the transfer and the second carries it out. Both name the old
    // owner, so asking alone changes nothing.
    EXPECT_EQ(runTask(cp.hostTransfer(m_stop, host.hostDeviceId, host.credential)).previousOwnerId, "alice");
    EXPECT_EQ(runTask(cp.transferHost(m_stop, host.hostDeviceId, host.credential)).previousOwnerId, "alice");
    // The credential refused above is now accepted: the transfer changes the owner and leaves the
    // credential valid.
    runTask(cp.bindDevice(m_stop, host.credential));
    runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));

    signIn("alice");
    // The host credential is still right, but the account token no longer belongs to the owner.
    EXPECT_EQ(rejection(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true)).statusCode(), 403);
}

TEST_F(ControlPlaneThroughClient, RecoveryNeedsTheAgentsKey) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    EXPECT_EQ(rejection(cp.recoverHostInstallation(m_stop, "guess")).statusCode(), 403);
    const auto recovered = runTask(cp.recoverHostInstallation(m_stop, kRecoveryKey));
    // Recovery keeps the device ID and issues a new credential, which makes the one from enrolment
    // stale.
    EXPECT_EQ(recovered.hostDeviceId, host.hostDeviceId);
    runTask(cp.bindDevice(m_stop, recovered.credential));
    const auto stale = rejection(cp.bindDevice(m_stop, host.credential));
    EXPECT_EQ(stale.statusCode(), 401) << "a controller re-enrols on 401; the old credential is gone";
}

TEST_F(ControlPlaneThroughClient, RefusesTamperedTokensAndUnverifiablePairGrants) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    // Puts the host online, so that the refusal below is about the grant and not the 409 for an
    // offline host.
    runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));

    const auto paired = rejection(cp.requestPairedSession(m_stop, host.hostDeviceId, "grant"));
    EXPECT_EQ(paired.statusCode(), 403);
    EXPECT_EQ(paired.reason(), "The pairing grant does not allow a session with this Mac.");

    // Replaces the last character with a different one: 'A' becomes 'B', and whatever else becomes
    // 'A'. The length stays the same.
    m_token.back() = m_token.back() == 'A' ? 'B' : 'A';
    const auto tampered = rejection(cp.enrollClient(m_stop, "Mac"));
    EXPECT_EQ(tampered.statusCode(), 401);
    EXPECT_EQ(tampered.reason(), "The account token is not valid.");

    // Restores a valid token; with the altered one the call would end in 401 before the unknown
    // session could matter.
    signIn("alice");
    const auto unknown = rejection(cp.endSession(m_stop, Uuid::random(), host.credential));
    EXPECT_EQ(unknown.statusCode(), 404);
    EXPECT_EQ(unknown.reason(), "This session is not known here.");
}

}  // namespace
}  // namespace tolvan::controlplane::testing

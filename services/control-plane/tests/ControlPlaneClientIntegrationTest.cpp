// The control plane driven through the application's own ControlPlaneClient, as hosts and
// controllers drive it: every response must read as the client's records.
#include "support/ControlPlaneFixture.h"

#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "client/ControlPlaneClient.h"
#include "http/NetworkHttpClient.h"

namespace tolvan::controlplane::testing {
namespace {

using async::runTask;
using protocol::ControlPlaneClient;
using protocol::ControlPlaneClientError;
using protocol::Uuid;

// Runs the service's HTTP interface through ControlPlaneClient and checks the records and errors
// that come back. signIn() stores a token in m_token, and the client's provider reads that field
// when a call asks for it, so one client can change accounts in the middle of a test. runTask()
// drives each coroutine to its end, and rejection() turns an expected refusal into a value to
// inspect. A host has to report its status before a session can be requested, because until then
// it counts as offline.
class ControlPlaneThroughClient : public ControlPlaneFixture {
protected:
    ControlPlaneClient client() {
        // The lambda holds the fixture, not a token, so a client must not outlive the test that
        // made it.
        auto provider = [this](std::stop_token) -> QCoro::Task<std::string> { co_return std::string(m_token); };  // a copy: co_return moves
        return ControlPlaneClient(*protocol::Url::parse("http://127.0.0.1:" + std::to_string(port())), std::nullopt,
                                  m_session, protocol::AccountTokenProvider(provider));
    }
    void signIn(const std::string &user) { m_token = m_identity.token(user); }
    std::uint16_t port() const { return m_http->port(); }

    template <class T>
    ControlPlaneClientError rejection(QCoro::Task<T> task) {
        // Only ControlPlaneClientError is taken as a refusal; another exception type leaves this
        // function and fails the test. If the call succeeds, ADD_FAILURE records it without
        // returning, since the fatal macros cannot be used in a function that returns a value, and
        // the caller goes on with a placeholder error.
        try {
            runTask(std::move(task));
        } catch (const ControlPlaneClientError &e) {
            return e;
        }
        ADD_FAILURE() << "the call succeeded";
        return ControlPlaneClientError::invalidResponse();
    }

    async::SystemClock m_clock;
    // Built from m_clock, so it must stay declared after it: members are initialised in
    // declaration order.
    std::shared_ptr<http::NetworkHttpClient> m_session = std::make_shared<http::NetworkHttpClient>(m_clock);
    std::string m_token;
    // Default-constructed, so it has no stop state and the calls that take it are never cancelled
    // through it.
    std::stop_token m_stop;
};

TEST_F(ControlPlaneThroughClient, HostAndControllerMeetInASession) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    runTask(cp.bindDevice(m_stop, host.credential));
    const auto controller = runTask(cp.enrollClient(m_stop, "Alice's iPad"));
    runTask(cp.bindDevice(m_stop, controller.credential));

    const auto offline = rejection(cp.requestSession(m_stop, host.hostDeviceId, controller.credential));
    EXPECT_EQ(offline.statusCode(), 409);
    EXPECT_EQ(offline.reason(), "This Mac is offline.");

    // The last argument is the claim flag. With false the host only reports itself, which is
    // enough to end the offline refusal above.
    const auto idle = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));
    ASSERT_TRUE(idle.authorizedSessionIds);
    EXPECT_TRUE(idle.authorizedSessionIds->empty());

    const auto granted = runTask(cp.requestSession(m_stop, host.hostDeviceId, controller.credential));
    EXPECT_EQ(granted.liveKitURL, "ws://127.0.0.1:" + std::to_string(port()));
    EXPECT_EQ(granted.clientDeviceId, controller.clientDeviceId);
    ASSERT_TRUE(granted.sessionCredential);

    const auto claimed = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true));
    ASSERT_TRUE(claimed.pendingSession);
    EXPECT_EQ(claimed.pendingSession->sessionId, granted.sessionId);
    EXPECT_EQ(claimed.pendingSession->clientDisplayName, "Alice's iPad");
    // Claiming a second time finds nothing, because the first claim already took the session over.
    EXPECT_FALSE(runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true)).pendingSession);

    const auto listed = runTask(cp.onlineHosts(m_stop, std::nullopt));
    ASSERT_EQ(listed.hosts.size(), 1u);
    EXPECT_EQ(listed.hosts[0].hostDeviceId, host.hostDeviceId);
    EXPECT_EQ(listed.hosts[0].isBusy, true);

    const auto ended = runTask(cp.endSession(m_stop, granted.sessionId, *granted.sessionCredential));
    EXPECT_EQ(ended.sessionId, granted.sessionId);
    const auto after = runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true));
    EXPECT_EQ(after.authorizedSessionIds, std::vector<Uuid>{});

    const auto page = runTask(cp.connectionHistory(m_stop, host.hostDeviceId, host.credential, 0));
    ASSERT_EQ(page.sessions.size(), 1u);
    EXPECT_EQ(page.sessions[0].sessionId, granted.sessionId);
    EXPECT_EQ(page.sessions[0].deviceId, controller.clientDeviceId);
    EXPECT_FALSE(page.nextCursor);
    // The cursor of the last entry asks for what follows it, so the page is empty rather than
    // repeating that entry.
    EXPECT_TRUE(runTask(cp.connectionHistory(m_stop, host.hostDeviceId, host.credential, page.sessions[0].cursor))
                    .sessions.empty());
}

TEST_F(ControlPlaneThroughClient, AnotherAccountMeetsTheOwnershipConflictAndTakesTheMacOver) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));

    // No new client is needed: cp reads the token at each call and now speaks for bob, while the
    // device credential is still the one issued to alice.
    signIn("bob");
    const auto conflict = rejection(cp.bindDevice(m_stop, host.credential));
    EXPECT_EQ(conflict.statusCode(), 403);
    EXPECT_EQ(conflict.reason(), "Device belongs to a different account.");
    EXPECT_EQ(runTask(cp.hostTransfer(m_stop, host.hostDeviceId, host.credential)).previousOwnerId, "alice");
    EXPECT_EQ(runTask(cp.transferHost(m_stop, host.hostDeviceId, host.credential)).previousOwnerId, "alice");
    runTask(cp.bindDevice(m_stop, host.credential));
    runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));

    signIn("alice");
    // The credential is the one bob has just used with success, so this refusal comes from the
    // account alone.
    EXPECT_EQ(rejection(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, true)).statusCode(), 403);
}

TEST_F(ControlPlaneThroughClient, RecoveryNeedsTheAgentsKey) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    EXPECT_EQ(rejection(cp.recoverHostInstallation(m_stop, "guess")).statusCode(), 403);
    const auto recovered = runTask(cp.recoverHostInstallation(m_stop, kRecoveryKey));
    EXPECT_EQ(recovered.hostDeviceId, host.hostDeviceId);
    runTask(cp.bindDevice(m_stop, recovered.credential));
    const auto stale = rejection(cp.bindDevice(m_stop, host.credential));
    EXPECT_EQ(stale.statusCode(), 401) << "a controller re-enrols on 401; the old credential is gone";
}

TEST_F(ControlPlaneThroughClient, RefusesTamperedTokensAndUnverifiablePairGrants) {
    signIn("alice");
    const auto cp = client();
    const auto host = runTask(cp.enrollHost(m_stop, "Studio Mac"));
    // The Mac is online from here on, so the refusal below cannot be the offline one.
    runTask(cp.hostStatus(m_stop, host.hostDeviceId, host.credential, false));

    const auto paired = rejection(cp.requestPairedSession(m_stop, host.hostDeviceId, "grant"));
    EXPECT_EQ(paired.statusCode(), 403);
    EXPECT_EQ(paired.reason(), "The pairing grant does not allow a session with this Mac.");

    // Picks a character that differs from the present one: a final 'A' becomes 'B', and anything
    // else, such as 'Q', becomes 'A'.
    m_token.back() = m_token.back() == 'A' ? 'B' : 'A';
    const auto tampered = rejection(cp.enrollClient(m_stop, "Mac"));
    EXPECT_EQ(tampered.statusCode(), 401);
    EXPECT_EQ(tampered.reason(), "The account token is not valid.");

    // Restores a valid token, so that the next refusal is about the unknown session and not about
    // the account.
    signIn("alice");
    const auto unknown = rejection(cp.endSession(m_stop, Uuid::random(), host.credential));
    EXPECT_EQ(unknown.statusCode(), 404);
    EXPECT_EQ(unknown.reason(), "This session is not known here.");
}

}  // namespace
}  // namespace tolvan::controlplane::testing

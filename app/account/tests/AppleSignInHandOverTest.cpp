// Sign in with Apple through the real hand-over: the stand-in page of tolvan-cloud answers as
// the authorisation server, a second invocation forwards the callback URL over the local socket,
// and the identity half of the cloud accepts the nonce-bound token.
#include "AccountModelPlatform.h"
#include "account/AccountSessionModel.h"
#include "account/CredentialStore.h"
#include "async/TaskScope.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/RestIdentityClient.h"
#include "testing/AppleBrowser.h"
#include "testing/LocalCloud.h"
#include "webauth/BrowserWebAuthenticator.h"
#include "webauth/CallbackServer.h"
#include "webauth/UrlLauncher.h"

#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <list>

namespace tolvan::account {
namespace {

using cloud::AppleBrowser;

// The user's browser: it answers the page and lets the desktop entry start the second
// invocation with the callback URL.
class BrowserStandIn final : public webauth::UrlLauncher {
public:
    explicit BrowserStandIn(http::HttpClient &http) : m_browser(http) {}
    // The forwarding processes are started without waiting for them, so their end is awaited here
    // while the event loop can still run. Destroying a QProcess that is still running would kill
    // it before it had handed over its URL.
    ~BrowserStandIn() override {
        async::runUntil([this] {
            return std::all_of(m_processes.begin(), m_processes.end(),
                               [](const QProcess &p) { return p.state() == QProcess::NotRunning; });
        });
    }
    AppleBrowser::Decision decision = AppleBrowser::Decision::Consent;
    std::optional<std::string> failure;
    int opened = 0;

    bool open(const QUrl &url) override {
        ++opened;
        // open() returns at once and leaves the page to a task. The URL is copied into the lambda
        // and again into the coroutine's by-value parameter, since the caller's reference need not
        // outlive this call.
        m_tasks.spawn([this, url](std::stop_token stop) { return answer(stop, url); });
        return true;
    }

private:
    QCoro::Task<> answer(std::stop_token stop, QUrl url) {
        QUrl callback;
        // A named user: GCC 12 destroys literal temporaries of a co_await expression twice.
        const AppleBrowser::User user{"Ada@Example.com", "Ada", "Lovelace"};
        try {
            callback = co_await m_browser.authorize(stop, url, decision, user);
        } catch (const std::runtime_error &e) {
            failure = e.what();
            co_return;
        }
        // A QProcess can be neither copied nor moved, so it is built in place; the std::list keeps
        // its address fixed when a second authorisation adds another.
        auto &process = m_processes.emplace_back();
        process.start(QStringLiteral(TOLVAN_WEBAUTH_FORWARD), {QString::fromUtf8(callback.toEncoded())});
    }
    AppleBrowser m_browser;
    std::list<QProcess> m_processes;
    async::TaskScope m_tasks;
};

// Members are initialised in declaration order and later ones refer to earlier ones: the browser
// needs cloudHttp, webAuth needs browser and callbacks, and the model, declared last, is destroyed
// first.
class AppleSignInHandOverTest : public testing::Test {
protected:
    QTemporaryDir runtime;
    QTemporaryDir data;
    cloud::LocalCloud cloud{data.path()};
    AccountModelPlatform pieces;
    http::NetworkHttpClient cloudHttp{pieces.clock, {cloud.caCertificate()}};
    identity::RestIdentityClient identity{cloudHttp, pieces.keychain, pieces.clock,
                                          cloud.identityEndpoints()};
    defaults::InMemoryDefaults defaults;
    // The variable must be set before the path is computed and before a child process starts,
    // because the child inherits the environment and so arrives at the same socket.
    QString socketPath = [this] {
        qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
        return webauth::callbackSocketPath();
    }();
    webauth::CallbackServer callbacks{socketPath};
    BrowserStandIn browser{cloudHttp};
    webauth::BrowserWebAuthenticator webAuth{browser, callbacks};
    std::unique_ptr<AccountSessionModel> model;

    void SetUp() override {
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on without
        // a listening socket or with a null model.
        ASSERT_EQ(callbacks.listen(), webauth::CallbackServer::Listening::started);
        auto platform = pieces.platform();
        // Two routes meet in this model: identity talks to the local cloud through cloudHttp,
        // while the platform handed over here keeps the HTTP client and keychain of `pieces`.
        AccountSessionPlatform real{webAuth, pieces.http, pieces.keychain, platform.accountServiceBase,
                                    {QUrl(cloud.baseUrl() + "/auth/authorize"),
                                     QUrl(cloud.baseUrl() + "/appleSignInCallback")}};
        model = std::make_unique<AccountSessionModel>(identity, defaults, "https://web.example/", real);
    }
    void TearDown() override { qunsetenv("XDG_RUNTIME_DIR"); }
};

TEST_F(AppleSignInHandOverTest, SignsInThenReauthenticatesAndDeletes) {
    model->signInWithApple();
    async::runTask(model->idle());
    ASSERT_EQ(browser.failure, std::nullopt);
    EXPECT_EQ(model->errorMessage().value(), std::nullopt);
    ASSERT_TRUE(model->userID().value());
    EXPECT_EQ(model->email().value(), "ada@example.com");
    EXPECT_TRUE(model->usesAppleSignIn());
    const auto uid = *model->userID().value();

    const CredentialStore store(pieces.keychain, kCredentialService, kLegacyCredentialService);
    // A record for this uid is put in place first, so the empty list at the end shows that the
    // deletion removed it, not that nothing was ever stored.
    store.save("{}", "client-installation:" + uid + ":6f1c0000-0000-4000-8000-00000000000a");
    pieces.server.enqueue(http::ScriptedResponse::json(200, R"({"status":"completed"})"));
    // The cloud accepts the second authorisation and revokes with its code only for this user.
    const bool deleted = async::runTask(
        model->deleteAccount({}, [this](std::stop_token stop) { return model->reauthenticateWithApple(stop); }));
    EXPECT_EQ(model->errorMessage().value(), std::nullopt);
    EXPECT_TRUE(deleted);
    // One page for the sign-in and one for the reauthentication.
    EXPECT_EQ(browser.opened, 2);
    EXPECT_TRUE(store.accounts().isEmpty());
}

TEST_F(AppleSignInHandOverTest, CancellingOnThePageShowsNothing) {
    browser.decision = AppleBrowser::Decision::Cancel;
    model->signInWithApple();
    async::runTask(model->idle());
    // A cancel is still a normal answer of the page: authorize() returned a callback URL instead
    // of throwing, so the cancel went through the second process and the socket before the model
    // kept silent.
    EXPECT_EQ(browser.failure, std::nullopt);
    EXPECT_EQ(model->errorMessage().value(), std::nullopt);
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_FALSE(model->isWorking().value());
}

}  // namespace
}  // namespace tolvan::account

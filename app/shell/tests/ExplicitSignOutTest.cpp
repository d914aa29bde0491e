// A sign-out the user asked for, over the account model with an identity service in memory; the
// controller side and hosting recorded.
#include "shell/ExplicitSignOut.h"

#include "account/AccountSessionModel.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/testing/FakeIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "webauth/testing/FakeWebAuthenticator.h"
#include "async/testing/ManualClock.h"
#include "http/NetworkHttpClient.h"

#include <gtest/gtest.h>

namespace tolvan::shell {
namespace {

using identity::FakeIdentityClient;

class ExplicitSignOutTest : public ::testing::Test {
protected:
    ExplicitSignOutTest() {
        identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1", true);
        model.applyCurrentUser();
    }
    bool signOut() { return async::runTask(flow.run({})); }

    FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    webauth::FakeWebAuthenticator webAuth;
    async::ManualClock clock;
    http::NetworkHttpClient http{clock};  // never asked: nothing here reaches the account service
    keychain::InMemoryKeychain keychain;
    account::AccountSessionModel model{identity, defaults, "https://web.example/",
                                       {webAuth, http, keychain, QUrl("https://account.example")}};
    std::vector<std::string> calls;
    ExplicitSignOut flow{model,
                         {.stopSession = [this](std::stop_token) -> QCoro::Task<> {
                              calls.push_back("stop");
                              co_return;
                          },
                          .resumeSession = [this](std::stop_token) -> QCoro::Task<> {
                              calls.push_back("resume for " + model.userID().value().value_or("nobody").toStdString());
                              co_return;
                          },
                          .showError = [this](const QString &text) { calls.push_back("show " + text.toStdString()); }}};
};

TEST_F(ExplicitSignOutTest, SignsOutAfterTheSessionStopped) {
    EXPECT_TRUE(signOut());
    EXPECT_EQ(calls, std::vector<std::string>{"stop"});
    EXPECT_EQ(model.userID().value(), std::nullopt);
    EXPECT_FALSE(identity.currentUser());
    EXPECT_EQ(model.errorMessage().value(), std::nullopt);
}

TEST_F(ExplicitSignOutTest, ARefusedSignOutIsShownAndTheSessionResumesForTheUserStillSignedIn) {
    identity.failNext(FakeIdentityClient::Op::SignOut, identity::code::keychainError);
    EXPECT_FALSE(signOut());
    const auto error = model.errorMessage().value();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(calls, (std::vector<std::string>{"stop", "show " + error->toStdString(), "resume for uid-1"}));
    EXPECT_EQ(model.userID().value(), "uid-1");
    EXPECT_TRUE(identity.currentUser());
}

}  // namespace
}  // namespace tolvan::shell

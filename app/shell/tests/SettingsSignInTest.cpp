#include "shell/SettingsSignIn.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "async/TaskScope.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "identity/testing/FakeIdentityClient.h"
#include "keychain/testing/InMemoryKeychain.h"
#include "webauth/testing/FakeWebAuthenticator.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;
using identity::FakeIdentityClient;
namespace code = identity::code;

class SettingsSignInTest : public testing::Test {
protected:
    void SetUp() override { identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1"); }
    void TearDown() override { std::fclose(stream); }

    // The lines written so far.
    std::string lines() {
        std::fflush(stream);
        std::rewind(stream);
        std::string text;
        for (int c; (c = std::fgetc(stream)) != EOF;) text += static_cast<char>(c);
        return text;
    }
    void start(const QString &password) {
        tasks.spawn([this, password](std::stop_token stop) {
            return signIn.run(stop, QStringLiteral("ada@example.com"), password);
        });
        clock.drain();
    }

    async::ManualClock clock;
    FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    webauth::FakeWebAuthenticator webAuth;
    http::NetworkHttpClient http{clock};
    keychain::InMemoryKeychain keychain;
    account::AccountSessionModel model{identity, defaults, QStringLiteral("https://web.example/"),
                                       {webAuth, http, keychain, QUrl("https://cloud.example/tolvanRemoteAccess")}};
    std::FILE *stream = std::tmpfile();
    SettingsSignIn signIn{model, clock, stream};
    async::TaskScope tasks;
};

TEST_F(SettingsSignInTest, AFailureThatMayPassIsToldAndTriedAgainOnTheLadder) {
    identity.failNext(FakeIdentityClient::Op::SignIn, code::networkError);
    identity.failNext(FakeIdentityClient::Op::SignIn, code::tooManyRequests);
    start(QStringLiteral("secret1"));
    EXPECT_EQ(lines(),
              "tolvan-remote: sign-in failed: Check your internet connection and try again. Retrying automatically in "
              "2 seconds.\n");
    clock.advance(2s);
    EXPECT_EQ(identity.calls(FakeIdentityClient::Op::SignIn), 2);
    clock.advance(5s);
    async::runTask(tasks.join());
    EXPECT_EQ(identity.calls(FakeIdentityClient::Op::SignIn), 3);
    EXPECT_EQ(model.userID().value(), QStringLiteral("uid-1"));
    EXPECT_EQ(lines(),
              "tolvan-remote: sign-in failed: Check your internet connection and try again. Retrying automatically in "
              "2 seconds.\n"
              "tolvan-remote: sign-in failed: Too many attempts. Please wait and try again. Retrying automatically in "
              "5 seconds.\n");
}

TEST_F(SettingsSignInTest, AFailureThatTryingAgainCannotMendIsToldOnce) {
    start(QStringLiteral("wrong"));
    async::runTask(tasks.join());
    EXPECT_EQ(lines(), "tolvan-remote: sign-in failed: Email or password is incorrect.\n");
    clock.advance(120s);
    EXPECT_EQ(identity.calls(FakeIdentityClient::Op::SignIn), 1);
    EXPECT_EQ(model.userID().value(), std::nullopt);
}

}  // namespace
}  // namespace tolvan::shell

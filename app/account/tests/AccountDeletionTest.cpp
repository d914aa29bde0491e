/*
 * Tests the account deletion of AccountSessionModel against a fake identity client, an in-memory
 * keychain, a scripted server and a manual clock. A deletion re-authenticates through the callback
 * it is given, fetches a token, sends one DELETE and, once the service confirms, removes the
 * user's keychain items. The tests break this chain at each of these points and check the text
 * shown, whether a request went out and which items are left. Server answers and failures are
 * queued before the deletion starts, since it uses them up as it runs.
 */
#include "AccountModelPlatform.h"
#include "account/AccountSessionModel.h"
#include "account/CredentialStore.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/testing/FakeIdentityClient.h"
#include "webauth/WebAuthError.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

namespace tolvan::account {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using identity::FakeIdentityClient;
using keychain::KeychainPlace;
using Op = FakeIdentityClient::Op;
namespace code = identity::code;

const QString kNotAccepted = QStringLiteral("Account deletion was not accepted. Please retry.");

// The items of the signed-in user "uid-1" and the ones that are not theirs.
const std::vector<std::tuple<KeychainPlace, QString, QString>> kOwnItems{
    {KeychainPlace::Primary, kCredentialService, "host-installation"},
    {KeychainPlace::Primary, kCredentialService, "client-installation"},
    {KeychainPlace::Primary, kCredentialService, "host-installation:uid-1"},
    {KeychainPlace::Primary, kCredentialService, "client-installation:uid-1"},
    {KeychainPlace::Primary, kCredentialService, "client-installation:uid-1:6f1c0000-0000-4000-8000-00000000000a"},
    {KeychainPlace::FileBased, kLegacyCredentialService, "client-installation:uid-1:6f1c0000-0000-4000-8000-00000000000b"},
    {KeychainPlace::Primary, kCredentialService, "host-transfer-cleanup:uid-1"},
};
// "uid-10" begins with "uid-1", so a cleanup that matched the bare user id as a prefix, without
// the colon after it, would remove this item and be caught.
const std::vector<std::tuple<KeychainPlace, QString, QString>> kOtherItems{
    {KeychainPlace::Primary, kCredentialService, "client-installation:uid-10:6f1c0000-0000-4000-8000-00000000000a"},
    {KeychainPlace::Primary, kCredentialService, "host-installation:uid-2"},
    {KeychainPlace::Primary, kCredentialService, "host-service-secrets:v1"},
};

// Holds the fakes and a model built on them, with a password user signed in and both sets of
// keychain items in place. The helpers run a whole deletion and return its result.
class AccountDeletionTest : public testing::Test {
protected:
    FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    AccountModelPlatform pieces;
    // Declared last and so destroyed first, while the fakes it was built on still exist.
    std::unique_ptr<AccountSessionModel> model;

    void SetUp() override {
        identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1", true);
        // Only the presence of the items is checked later, so "{}" does as the content of each.
        for (const auto &items : {kOwnItems, kOtherItems})
            for (const auto &[place, service, account] : items) pieces.keychain.put(place, service, account, "{}");
        model = std::make_unique<AccountSessionModel>(identity, defaults, "https://web.example/", pieces.platform());
    }
    // Runs the task to its end, so the checks after it see the final state. A test that has to act
    // during the deletion calls deleteAccount itself.
    bool deleteWith(AccountSessionModel::Reauthentication reauthenticate) {
        return async::runTask(model->deleteAccount({}, std::move(reauthenticate)));
    }
    // The default is the password SetUp gives the user, so re-authentication succeeds unless a
    // test arranges otherwise.
    bool deleteWithPassword(QString password = "secret1") {
        return deleteWith([this, password](std::stop_token stop) { return model->reauthenticateWithPassword(stop, password); });
    }
    // Looks each item up by place, service and account. For kOwnItems 7 means that nothing was
    // removed and 0 that everything was.
    std::size_t itemsLeft(const std::vector<std::tuple<KeychainPlace, QString, QString>> &items) const {
        return std::count_if(items.begin(), items.end(), [&](const auto &i) {
            return pieces.keychain.item(std::get<0>(i), std::get<1>(i), std::get<2>(i)).has_value();
        });
    }
    std::optional<QString> error() const { return model->errorMessage().value(); }
};

// One scripted answer and its expected outcome. No `error` means that no message may be shown.
// `name` becomes part of the test's name, so it has to be unique and free of spaces.
struct AnswerCase {
    const char *name;
    // GoogleTest finds this friend by argument-dependent lookup and prints the name instead of the
    // bytes of the struct.
    friend void PrintTo(const AnswerCase &c, std::ostream *os) { *os << c.name; }
    int status;
    const char *body;
    bool deleted;
    std::optional<const char *> error;
};

class DeletionAnswer : public AccountDeletionTest, public testing::WithParamInterface<AnswerCase> {};

// Runs one deletion for each answer. The keychain follows the service's verdict: a confirmed
// deletion removes all the user's items, a refused one none, and other items stay in both cases.
TEST_P(DeletionAnswer, IsConfirmedOnlyByStatus200AndCompleted) {
    const auto &c = GetParam();
    pieces.server.enqueue(ScriptedResponse::json(c.status, c.body));
    // Read before the deletion, so that the check below counts only the tokens fetched during it.
    const int tokensBefore = identity.tokenCount();
    EXPECT_EQ(deleteWithPassword(), c.deleted);
    EXPECT_FALSE(model->isWorking().value());
    EXPECT_EQ(error(), c.error ? std::optional(QString::fromUtf8(*c.error)) : std::nullopt);

    // One request is expected even for the 500, so a refusal is not retried here. The check is an
    // ASSERT because the next line indexes the list.
    ASSERT_EQ(pieces.server.requests().size(), 1u);
    const auto &request = pieces.server.requests()[0];
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.target, "/tolvanRemoteAccess/v1/me");
    EXPECT_EQ(identity.tokenCount(), tokensBefore + 1) << "a freshly refreshed token";
    // The fake numbers its tokens, so a match with the current count shows that the request
    // carried the newest one and not an earlier, cached token.
    EXPECT_EQ(request.header("Authorization"), "Bearer token-uid-1-" + QByteArray::number(identity.tokenCount()));
    EXPECT_TRUE(request.body.isEmpty());
    EXPECT_EQ(pieces.clock.timersOf(30s), 1u);

    EXPECT_EQ(itemsLeft(kOwnItems), c.deleted ? 0u : kOwnItems.size());
    EXPECT_EQ(itemsLeft(kOtherItems), kOtherItems.size());
    EXPECT_TRUE(identity.currentUser()) << "a deletion signs nobody out";
}

// A confirmation needs both parts: a 200 with "pending" is refused, and so is a 403 with
// "completed". On a refusal the service's reason wins over the fixed text. Further fields do not
// matter, whatever their type, as "removedHosts":2 shows.
INSTANTIATE_TEST_SUITE_P(
    Answers, DeletionAnswer,
    testing::Values(
        AnswerCase{"Completed", 200, R"({"status":"completed"})", true, std::nullopt},
        AnswerCase{"CompletedWithAValueThatIsNotAString", 200, R"({"status":"completed","removedHosts":2})", true,
                   std::nullopt},
        AnswerCase{"EmptyBody", 200, "", false, "Account deletion was not accepted. Please retry."},
        AnswerCase{"NotAnObject", 200, R"(["completed"])", false, "Account deletion was not accepted. Please retry."},
        AnswerCase{"OtherStatus", 200, R"({"status":"pending"})", false, "Account deletion was not accepted. Please retry."},
        AnswerCase{"OtherStatusWithReason", 200, R"({"status":"pending","reason":"Hosts are still online."})", false,
                   "Hosts are still online."},
        AnswerCase{"RefusedWithReasonThoughCompleted", 403, R"({"status":"completed","reason":"Not allowed."})", false,
                   "Not allowed."},
        AnswerCase{"ServerError", 500, "oops", false, "Account deletion was not accepted. Please retry."}),
    [](const auto &i) { return std::string(i.param.name); });

// One way for a deletion to fail. `arrange` gets the fixture's fakes after SetUp has run and
// prepares the failure in them.
struct FailureCase {
    const char *name;
    friend void PrintTo(const FailureCase &c, std::ostream *os) { *os << c.name; }
    std::function<void(FakeIdentityClient &, AccountModelPlatform &)> arrange;
    const char *error;
    // False for the failures that come before the DELETE; only the dropped connection sets it.
    bool requestSent = false;
};

class DeletionFailure : public AccountDeletionTest, public testing::WithParamInterface<FailureCase> {};

// Whatever step fails, the model stops working, shows the text of that failure and leaves the
// user's items in place, since no confirmation came.
TEST_P(DeletionFailure, ShowsItsTextAndKeepsEverything) {
    const auto &c = GetParam();
    c.arrange(identity, pieces);
    EXPECT_FALSE(deleteWithPassword());
    EXPECT_FALSE(model->isWorking().value());
    EXPECT_EQ(error(), QString::fromUtf8(c.error));
    // Holds when a request reached the server in exactly the cases that expect one.
    EXPECT_EQ(pieces.server.requests().empty(), !c.requestSent);
    EXPECT_EQ(itemsLeft(kOwnItems), kOwnItems.size());
}

// The first four cases fail in the re-authentication, the next has no user at all, then the token
// and finally the request fail. A wrong password and an invalid credential share one text, while
// an unknown user gets the sign-in text.
INSTANTIATE_TEST_SUITE_P(
    Failures, DeletionFailure,
    testing::Values(
        FailureCase{"WrongPassword", [](auto &identity, auto &) { identity.failNext(Op::Reauthenticate, code::wrongPassword); },
                    "Password is incorrect."},
        FailureCase{"InvalidCredential", [](auto &identity, auto &) { identity.failNext(Op::Reauthenticate, code::invalidCredential); },
                    "Password is incorrect."},
        FailureCase{"RecentSignInRequired",
                    [](auto &identity, auto &) { identity.failNext(Op::Reauthenticate, code::requiresRecentLogin); },
                    "Confirm your identity again before deleting your account."},
        FailureCase{"UserNotFound", [](auto &identity, auto &) { identity.failNext(Op::Reauthenticate, code::userNotFound); },
                    "Email or password is incorrect."},
        FailureCase{"NobodySignedIn", [](auto &identity, auto &) { identity.signOut(); },
                    "Sign in again before deleting your account."},
        FailureCase{"TokenRequestFails", [](auto &identity, auto &) { identity.failNext(Op::IdToken, code::networkError); },
                    "Check your internet connection and try again."},
        FailureCase{"ConnectionDropped", [](auto &, auto &pieces) {
                        // Closed twice: the network layer retries an idempotent request once.
                        pieces.server.enqueue(ScriptedResponse::close());
                        pieces.server.enqueue(ScriptedResponse::close());
                    },
                    "The network connection was lost.", true}),
    [](const auto &i) { return std::string(i.param.name); });

// Here the user disappears only during the re-authentication, which itself succeeds. The text
// therefore differs from the NobodySignedIn case above, where nobody was signed in from the start.
TEST_F(AccountDeletionTest, NobodySignedInAfterTheReauthenticationIsTheServiceText) {
    EXPECT_FALSE(deleteWith([this](std::stop_token) -> QCoro::Task<> {
        identity.signOut();
        // Makes the lambda a coroutine, as its return type requires, and ends it without an error,
        // so the deletion goes on to the next step.
        co_return;
    }));
    EXPECT_EQ(error(), "The account service is unavailable. Please try again later.");
    EXPECT_TRUE(pieces.server.requests().empty());
}

// The session ends while the token is fetched. The model must then drop the user id and the email,
// but the keychain items stay because the account was not deleted.
TEST_F(AccountDeletionTest, ASessionTheServiceNoLongerTakesSignsTheModelOut) {
    // Without this the later check for no user id would also pass on a model that never had one.
    ASSERT_EQ(model->userID().value(), "uid-1");
    identity.endSessionOnNext(Op::IdToken, code::invalidUserToken);
    EXPECT_FALSE(deleteWithPassword());
    EXPECT_EQ(error(), "Something went wrong. Please try again.");
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_EQ(model->email().value(), std::nullopt);
    EXPECT_TRUE(pieces.server.requests().empty());
    EXPECT_EQ(itemsLeft(kOwnItems), kOwnItems.size());
}

// Drives the timeout with the manual clock, so the test does not wait 30 real seconds.
TEST_F(AccountDeletionTest, AnUnansweredRequestTimesOutAfter30Seconds) {
    pieces.server.enqueue(ScriptedResponse::hold());
    // The task is kept and not run to its end, because the clock has to be moved while the request
    // is still open.
    auto deletion = model->deleteAccount({}, [this](std::stop_token stop) {
        return model->reauthenticateWithPassword(stop, "secret1");
    });
    // Both conditions matter: the request has to be at the server, and the timer has to exist
    // before the clock moves, or the advance would not count towards it.
    async::runUntil([&] { return pieces.server.requests().size() == 1 && pieces.clock.timersOf(30s) == 1; });
    pieces.clock.manual.advance(30s);
    EXPECT_FALSE(async::runTask(std::move(deletion)));
    EXPECT_EQ(error(), "The request timed out.");
}

// Once the service has confirmed, the account is gone, so keychain failures neither turn the
// result into false nor show a message.
TEST_F(AccountDeletionTest, FailedKeychainRemovalsStillReportTheDeletion) {
    pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    pieces.keychain.failNext(keychain::InMemoryKeychain::Call::Accounts, KeychainPlace::Primary, keychain::status::ioError);
    pieces.keychain.failNext(keychain::InMemoryKeychain::Call::Remove, KeychainPlace::Primary, keychain::status::ioError);
    EXPECT_TRUE(deleteWithPassword());
    EXPECT_EQ(error(), std::nullopt);
    // The listing failed, so only the four fixed items were removed, and the first of them failed.
    EXPECT_EQ(itemsLeft(kOwnItems), 4u);
}

// Apple re-authentication: the page's answer re-authenticates, its code revokes, then the deletion.
class AppleDeletionTest : public AccountDeletionTest {
protected:
    // Replaces the base SetUp without calling it: the only user signs in with Apple and has no
    // password, and the keychain starts without items.
    void SetUp() override {
        identity.addUser({"uid-apple.com", "ada@privaterelay.example", true, {"apple.com"}}, {}, true);
        model = std::make_unique<AccountSessionModel>(identity, defaults, "https://web.example/", pieces.platform());
    }
    // Queues a function and not a fixed URL, because the answer has to repeat the `state` of the
    // authorization URL, which is known only once the sign-in opens. The token "T" and the code
    // "C-1" are what the tests look for afterwards.
    void answerApple() {
        pieces.webAuth.enqueueCallback([](const QUrl &authorization) {
            const auto state = QUrlQuery(authorization).queryItemValue("state");
            return std::optional(QUrl("com.dovrel.tolvanremote.auth://cb#state=" + state + "&id_token=T&code=C-1"));
        });
    }
    bool deleteWithApple() {
        return deleteWith([this](std::stop_token stop) { return model->reauthenticateWithApple(stop); });
    }
};

// Follows both values of Apple's answer: the ID token ends in the credential used to
// re-authenticate, the code in the revocation.
TEST_F(AppleDeletionTest, RevokesWithTheCodeThenDeletesWithAFreshToken) {
    answerApple();
    pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    EXPECT_TRUE(deleteWithApple());
    ASSERT_EQ(identity.credentials().size(), 1u);
    EXPECT_EQ(identity.credentials()[0].idToken, "T");
    EXPECT_EQ(identity.calls(Op::Reauthenticate), 1);
    EXPECT_EQ(identity.revokedCodes(), std::vector<QString>{"C-1"});
    EXPECT_EQ(identity.revokedRedirectUris(), std::vector<QString>{"https://functions.example/appleSignInCallback"})
        << "a code is revoked with the redirect URI it was issued for";
    // The token carries the current count, so no further token was fetched after the one sent with
    // the DELETE.
    ASSERT_EQ(pieces.server.requests().size(), 1u);
    EXPECT_EQ(pieces.server.requests()[0].header("Authorization"),
              "Bearer token-uid-apple.com-" + QByteArray::number(identity.tokenCount()));
}

// The revocation comes before the DELETE, so when it fails the service never hears of the
// deletion.
TEST_F(AppleDeletionTest, AFailedRevocationStopsBeforeAnyRequest) {
    answerApple();
    identity.failNext(Op::RevokeToken, code::invalidCredential);
    EXPECT_FALSE(deleteWithApple());
    EXPECT_EQ(error(), "Password is incorrect.");
    EXPECT_TRUE(pieces.server.requests().empty());
}

// Queues two ways to cancel, used up in this order by the loop: the sheet reports a cancelled
// login, then Apple's own answer carries user_cancelled_authorize. Both return false without a
// message.
TEST_F(AppleDeletionTest, ClosingOrCancellingTheAppleSheetShowsNothing) {
    pieces.webAuth.enqueueError(std::make_exception_ptr(webauth::WebAuthError(webauth::code::canceledLogin)));
    pieces.webAuth.enqueueCallback([](const QUrl &authorization) {
        const auto state = QUrlQuery(authorization).queryItemValue("state");
        return std::optional(QUrl("com.dovrel.tolvanremote.auth://cb#state=" + state + "&error=user_cancelled_authorize"));
    });
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_FALSE(deleteWithApple());
        EXPECT_FALSE(model->isWorking().value());
        EXPECT_EQ(error(), std::nullopt);
    }
    // Checked after both rounds: a cancelled sheet never gets as far as the identity client.
    EXPECT_EQ(identity.calls(Op::Reauthenticate), 0);
    EXPECT_TRUE(pieces.server.requests().empty());
}

// The counterpart of cancelling: a sign-in that ends without an answer does show a message.
TEST_F(AppleDeletionTest, AnotherAppleFailureShowsItsText) {
    pieces.webAuth.enqueueNothing();
    EXPECT_FALSE(deleteWithApple());
    EXPECT_EQ(error(), "Apple did not return an authorization response.");
}

}  // namespace
}  // namespace tolvan::account

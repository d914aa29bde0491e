/*
 * Drives the account model's Apple sign-in with a fake web authenticator and a fake identity
 * client. A test first queues how the web session ends, then starts the sign-in, runs the model
 * until it is idle and compares the error text, the user and the credential that reached the
 * identity client. Callback URLs are templates whose state is filled in from the authorisation URL
 * the model has built. Tables cover callback contents, session endings and name texts, and a
 * separate test feeds scripted bytes to the random string function.
 */
#include "AccountModelPlatform.h"
#include "account/AccountSessionModel.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "identity/testing/FakeIdentityClient.h"
#include "webauth/WebAuthError.h"

#include <QUrlQuery>

#include <gtest/gtest.h>

#include <deque>

namespace tolvan::account {
namespace {

using identity::FakeIdentityClient;
using Op = FakeIdentityClient::Op;

QString queryValue(const QUrl &url, const char *key) {
    return QUrlQuery(url).queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

// A callback URL made from `text`, with "{state}" replaced by the state the page was asked with.
webauth::FakeWebAuthenticator::Callback callbackOf(QString text) {
    // The state is not known until the model builds its URL, so the replacement waits until the
    // callback is invoked. It works on a copy, as the captured text is const here. A template
    // without the placeholder passes unchanged, which is how wrong and missing states are made.
    return [text](const QUrl &authorization) {
        return std::optional(QUrl(QString(text).replace("{state}", queryValue(authorization, "state"))));
    };
}

class AppleSignInTest : public testing::Test {
protected:
    FakeIdentityClient identity;
    defaults::InMemoryDefaults defaults;
    AccountModelPlatform pieces;
    std::unique_ptr<AccountSessionModel> model;

    void SetUp() override { make(); }
    // Asks `pieces` for its platform again, so a test that changes an endpoint or the random
    // source after SetUp() must call this before it signs in.
    void make() { model = std::make_unique<AccountSessionModel>(identity, defaults, "https://web.example/", pieces.platform()); }
    void signIn() {
        model->signInWithApple();
        async::runTask(model->idle());
    }
    std::optional<QString> error() const { return model->errorMessage().value(); }
};

struct CallbackCase {
    const char *name;
    friend void PrintTo(const CallbackCase &c, std::ostream *os) { *os << c.name; }
    const char *callback;
    std::optional<const char *> error;  // none: signed in
    const char *idToken = "T";
};

class AppleCallback : public AppleSignInTest, public testing::WithParamInterface<CallbackCase> {};

TEST_P(AppleCallback, IsReadCheckedAndSignsIn) {
    const auto &c = GetParam();
    pieces.webAuth.enqueueCallback(callbackOf(QString::fromUtf8(c.callback)));
    signIn();
    EXPECT_FALSE(model->isWorking().value());
    // A refused callback must stop before the identity client is reached, so the call count is
    // checked and not just the error text.
    if (c.error) {
        EXPECT_EQ(error(), QString::fromUtf8(*c.error));
        EXPECT_EQ(identity.calls(Op::SignIn), 0);
        EXPECT_EQ(model->userID().value(), std::nullopt);
        return;
    }
    EXPECT_EQ(error(), std::nullopt);
    ASSERT_EQ(identity.credentials().size(), 1u);
    const auto &credential = identity.credentials()[0];
    EXPECT_EQ(credential.providerId, "apple.com");
    EXPECT_EQ(credential.idToken, QString::fromUtf8(c.idToken));
    // The page is given the hash of the nonce and the identity client the raw value, so hashing
    // the second must reproduce the first.
    EXPECT_EQ(nonceHash(credential.rawNonce), queryValue(pieces.webAuth.started().at(0).url, "nonce"));
    EXPECT_EQ(model->userID().value(), "uid-apple.com");
}

// The cases fix how the URL is read and in which order it is checked. A non-empty fragment is read
// instead of the query, so state=wrong in the query does no harm; an empty one falls back to the
// query. Of two state items the last counts, and a+b%2Bc becomes a+b+c because a plus is not a
// space. The state is checked first, then the error, then the code and token: a forged state with
// a cancel code gives the verification text, and invalid_request is reported although a token and
// a code are present.
INSTANTIATE_TEST_SUITE_P(
    Callbacks, AppleCallback,
    testing::Values(
        CallbackCase{"FragmentBeforeQuery", "com.dovrel.tolvanremote.auth://cb?state=wrong#state={state}&id_token=T&code=C",
                     std::nullopt},
        CallbackCase{"EmptyFragmentReadsTheQuery", "com.dovrel.tolvanremote.auth://cb?state={state}&id_token=T&code=C#",
                     std::nullopt},
        CallbackCase{"LaterDuplicateWins", "com.dovrel.tolvanremote.auth://cb#state=x&state={state}&id_token=T&code=C",
                     std::nullopt},
        CallbackCase{"PlusStaysAPlus", "com.dovrel.tolvanremote.auth://cb#state={state}&id_token=a+b%2Bc&code=C",
                     std::nullopt, "a+b+c"},
        CallbackCase{"EmptyErrorIsIgnored", "com.dovrel.tolvanremote.auth://cb#state={state}&error=&id_token=T&code=C",
                     std::nullopt},
        CallbackCase{"WrongStateComesBeforeTheError",
                     "com.dovrel.tolvanremote.auth://cb#state=forged&error=user_cancelled_authorize",
                     "Apple sign in could not be verified. Please try again."},
        CallbackCase{"MissingState", "com.dovrel.tolvanremote.auth://cb#id_token=T&code=C",
                     "Apple sign in could not be verified. Please try again."},
        CallbackCase{"OtherError", "com.dovrel.tolvanremote.auth://cb#state={state}&error=invalid_request&id_token=T&code=C",
                     "Apple sign in failed (invalid_request). Please try again."},
        CallbackCase{"MissingCode", "com.dovrel.tolvanremote.auth://cb#state={state}&id_token=T",
                     "Apple did not return a valid identity token."},
        CallbackCase{"EmptyIdToken", "com.dovrel.tolvanremote.auth://cb#state={state}&id_token=&code=C",
                     "Apple did not return a valid identity token."},
        CallbackCase{"ItemWithoutValueIsSkipped", "com.dovrel.tolvanremote.auth://cb#state={state}&code=C&id_token",
                     "Apple did not return a valid identity token."}),
    [](const auto &i) { return std::string(i.param.name); });

// The user's cancel on Apple's page shows nothing and signs nobody in.
TEST_F(AppleSignInTest, CancellingOnApplesPageShowsNothing) {
    pieces.webAuth.enqueueCallback(callbackOf("com.dovrel.tolvanremote.auth://cb#state={state}&error=user_cancelled_authorize"));
    signIn();
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(identity.calls(Op::SignIn), 0);
    EXPECT_EQ(model->userID().value(), std::nullopt);
}

TEST_F(AppleSignInTest, TheAuthorisationUrlCarriesTheFixedQueryInOrder) {
    pieces.webAuth.enqueueNothing();
    signIn();
    ASSERT_EQ(pieces.webAuth.started().size(), 1u);
    const auto &started = pieces.webAuth.started()[0];
    EXPECT_EQ(started.callbackScheme, "com.dovrel.tolvanremote.auth");
    const auto state = queryValue(started.url, "state");
    const auto nonce = queryValue(started.url, "nonce");
    // Compared as one encoded string, so a changed order or encoding fails too: the space in
    // response_type has to be %20, while the colon and slashes of redirect_uri stay plain.
    EXPECT_EQ(started.url.toString(QUrl::FullyEncoded),
              "https://appleid.example/auth/authorize?client_id=com.dovrel.tolvanremote.signin"
              "&redirect_uri=https://functions.example/appleSignInCallback&response_type=code%20id_token"
              "&response_mode=form_post&scope=name%20email&state=" + state + "&nonce=" + nonce);
    EXPECT_EQ(state.size(), 32);
    EXPECT_TRUE(std::all_of(state.begin(), state.end(), [](QChar ch) { return kStateAlphabet.contains(ch); }));
    EXPECT_EQ(nonce.size(), 64);
    EXPECT_EQ(nonce, nonce.toLower());
}

struct SessionCase {
    const char *name;
    friend void PrintTo(const SessionCase &c, std::ostream *os) { *os << c.name; }
    // Changes the fakes before the model under test is built. An empty `error` means that the
    // session ends without a message.
    std::function<void(AccountModelPlatform &, FakeIdentityClient &)> arrange;
    std::optional<const char *> error;
};

class AppleSession : public AppleSignInTest, public testing::WithParamInterface<SessionCase> {};

TEST_P(AppleSession, EndsWithItsText) {
    GetParam().arrange(pieces, identity);
    make();
    signIn();
    EXPECT_FALSE(model->isWorking().value());
    EXPECT_EQ(error(), GetParam().error ? std::optional(QString::fromUtf8(*GetParam().error)) : std::nullopt);
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_EQ(identity.currentUser(), std::nullopt);
}

const char *const kGood = "com.dovrel.tolvanremote.auth://cb#state={state}&id_token=T&code=C";

// Two endings without a callback URL differ in text: a session that gives neither URL nor error is
// reported, while the user's own closing is silent. The random source reports failure by returning
// a status other than 0, here 5, and that gives the general text.
INSTANTIATE_TEST_SUITE_P(
    Sessions, AppleSession,
    testing::Values(
        SessionCase{"NeitherUrlNorError", [](auto &p, auto &) { p.webAuth.enqueueNothing(); },
                    "Apple did not return an authorization response."},
        SessionCase{"UserClosedTheSession",
                    [](auto &p, auto &) {
                        p.webAuth.enqueueError(std::make_exception_ptr(webauth::WebAuthError(webauth::code::canceledLogin)));
                    },
                    std::nullopt},
        SessionCase{"SessionCannotStart", [](auto &p, auto &) { p.webAuth.refuseNextStart(); },
                    "Could not start Apple sign in."},
        SessionCase{"NoUrlCanBeFormed", [](auto &p, auto &) { p.apple.authorizationEndpoint = QUrl(); },
                    "Could not prepare Apple sign in."},
        SessionCase{"RandomSourceFails", [](auto &p, auto &) { p.random = [](std::span<std::uint8_t>) { return 5; }; },
                    "Something went wrong. Please try again."},
        SessionCase{"IdentityRefusesTheCredential",
                    [](auto &p, auto &identity) {
                        // The callback has to be a good one, or the flow would end before the
                        // identity client could refuse the credential.
                        p.webAuth.enqueueCallback(callbackOf(kGood));
                        identity.failNext(Op::SignIn, identity::code::invalidCredential);
                    },
                    "Email or password is incorrect."}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(AppleSignInTest, ASecondStartWhileWorkingChangesNothingAndClosingEndsSilently) {
    model->signInWithApple();  // no outcome queued: the page stays open
    ASSERT_TRUE(model->isWorking().value());
    model->signInWithApple();
    EXPECT_EQ(pieces.webAuth.started().size(), 1u);
    // With no outcome queued, closing is what lets the model become idle; runTask() would
    // otherwise wait for a session that does not end.
    model->closeWebAuthSession();
    async::runTask(model->idle());
    EXPECT_FALSE(model->isWorking().value());
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_FALSE(pieces.webAuth.running()) << "the model lets go of the session";
}

TEST_F(AppleSignInTest, APasswordUserWithAnUnverifiedAddressWaitsForVerification) {
    // The id is the one an apple.com sign-in yields in this fake, so the sign-in meets this
    // account, whose address is unverified and which also has a password. Such a user is not
    // signed in yet: userID stays empty while the status is waiting.
    identity.addUser({"uid-apple.com", "ada@example.com", false, {"apple.com", "password"}}, "secret1");
    pieces.webAuth.enqueueCallback(callbackOf(kGood));
    signIn();
    EXPECT_EQ(model->userID().value(), std::nullopt);
    EXPECT_EQ(model->verificationStatus().value(), EmailVerificationStatus::waiting);
}

struct NameCase {
    const char *name;
    friend void PrintTo(const NameCase &c, std::ostream *os) { *os << c.name; }
    const char *user;
    std::optional<PersonName> fullName;
};
class AppleName : public testing::TestWithParam<NameCase> {};

TEST_P(AppleName, ComesFromTheUserText) { EXPECT_EQ(fullNameFromUserText(GetParam().user), GetParam().fullName); }

// Names are trimmed, so " Ada " gives Ada, and one that is blank after that counts as missing. If
// one part is left, the other stays empty; if none is, there is no PersonName at all. A number in
// place of a string and text that is not JSON end the same way, without an exception.
INSTANTIATE_TEST_SUITE_P(
    Names, AppleName,
    testing::Values(
        NameCase{"Both", R"({"name":{"firstName":" Ada ","lastName":"Lovelace\n"},"email":"a@b.c"})",
                 PersonName{"Ada", "Lovelace"}},
        NameCase{"OnlyLastName", R"({"name":{"lastName":"Lovelace"}})", PersonName{std::nullopt, "Lovelace"}},
        NameCase{"BlankNames", R"({"name":{"firstName":"  ","lastName":""}})", std::nullopt},
        NameCase{"NoName", R"({"email":"a@b.c"})", std::nullopt},
        NameCase{"NameNotAString", R"({"name":{"firstName":7}})", std::nullopt},
        NameCase{"NotJson", "{name", std::nullopt}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(AppleSignInTest, TheNameGoesWithTheCredentialAndABadOneDoesNotStopTheSignIn) {
    // Decoded, the user item is {"name":{"lastName":"Lovelace"}}, so the family name is passed on
    // and the given name stays empty.
    pieces.webAuth.enqueueCallback(
        callbackOf("com.dovrel.tolvanremote.auth://cb#state={state}&id_token=T&code=C&user=%7B%22name%22%3A%7B%22lastName%22%3A%22Lovelace%22%7D%7D"));
    signIn();
    ASSERT_EQ(identity.credentials().size(), 1u);
    EXPECT_EQ(identity.credentials()[0].givenName, std::nullopt);
    EXPECT_EQ(identity.credentials()[0].familyName, "Lovelace");

    // Here the item decodes to {name, which is not JSON; the name is dropped and the credential is
    // still sent.
    pieces.webAuth.enqueueCallback(callbackOf("com.dovrel.tolvanremote.auth://cb#state={state}&id_token=T&code=C&user=%7Bname"));
    signIn();
    ASSERT_EQ(identity.credentials().size(), 2u);
    EXPECT_EQ(identity.credentials()[1].familyName, std::nullopt);
    EXPECT_EQ(error(), std::nullopt);
}

TEST(AppleRandom, BytesOf64AndAboveAreDiscarded) {
    std::deque<std::uint8_t> script;
    // Of the first 16 bytes the even positions hold 63 and the odd ones 65 to 79, so 8 are kept.
    // Then come 24 bytes of 255, which are discarded, and 24 of 1, which are kept: 8 + 24 = 32
    // characters from exactly 64 bytes.
    for (int i = 0; i < 16; ++i) script.push_back(static_cast<std::uint8_t>(i % 2 ? 64 + i : 63));  // half usable
    for (int i = 0; i < 48; ++i) script.push_back(static_cast<std::uint8_t>(i < 24 ? 255 : 1));
    int draws = 0;
    const SecureRandom random = [&](std::span<std::uint8_t> bytes) {
        ++draws;
        for (auto &b : bytes) {
            b = script.front();
            script.pop_front();
        }
        return 0;
    };
    const auto text = randomString(random, kNonceAlphabet);
    // A kept byte is the index into the alphabet: 63 gives the underscore and 1 the digit 1.
    EXPECT_EQ(text, QString(8, '_') + QString(24, '1'));
    // At 16 bytes a draw the kept counts are 8, 0, 8 and 16, which reaches 32 on the fourth draw.
    EXPECT_EQ(draws, 4);
    EXPECT_FALSE(kNonceAlphabet.contains('W'));
}

}  // namespace
}  // namespace tolvan::account

// The identity client and the account model through a user's whole life with an account, once
// against the official emulator of the identity service and once against tolvan-cloud's identity
// half, so that the stand-in and the real service cannot drift apart where the client notices.
// Each backend runs once for the whole process, in this test's own network namespace.
#include "AccountModelPlatform.h"
#include "account/AccountSessionModel.h"
#include "async/SystemClock.h"
#include "async/testing/RunTask.h"
#include "defaults/testing/InMemoryDefaults.h"
#include "http/NetworkHttpClient.h"
#include "identity/IdentityError.h"
#include "identity/RestIdentityClient.h"
#include "identity/testing/IdentityEmulator.h"
#include "testing/AppleBrowser.h"
#include "testing/LocalCloud.h"

#include <QTemporaryDir>
#include <QUrlQuery>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>

namespace tolvan::account {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using http::ScriptedResponse;
namespace code = identity::code;

// The same text serves a wrong password and an unknown address, so the message does not tell which
// addresses have an account.
const QString kIncorrect = QStringLiteral("Email or password is incorrect.");
const QString kExists = QStringLiteral("An account already exists for this email. Sign in instead.");

// An HTTP client that notes every exchange it passes on.
class RecordingHttpClient final : public http::HttpClient {
public:
    // The status stays 0 while an exchange is under way and also when sending it throws.
    struct Exchange {
        QString url;
        http::HttpHeaders headers;
        int status = 0;
    };
    // The inner client is held by reference and must outlive this object.
    explicit RecordingHttpClient(http::HttpClient &inner) : m_inner(inner) {}
    QCoro::Task<http::HttpResponse> send(http::HttpRequest request, std::stop_token stop) override {
        // The index is kept instead of a reference: another send may start during the await and
        // make the vector move its elements.
        const auto index = exchanges.size();
        // The request has to be noted before it is moved into the inner client below.
        exchanges.push_back({request.url, request.headers, 0});
        auto response = co_await m_inner.send(std::move(request), stop);
        exchanges[index].status = response.status;
        co_return response;
    }
    // Looks at the path alone, so a query does not disturb the match. Exchanges that failed are
    // counted too.
    std::size_t countOf(const QString &suffix) const {
        return std::count_if(exchanges.begin(), exchanges.end(), [&](const Exchange &e) {
            return QUrl(e.url).path().endsWith(suffix);
        });
    }
    std::vector<Exchange> exchanges;

private:
    http::HttpClient &m_inner;
};

// What the scenario needs of an identity service besides its REST API: an HTTP client that
// trusts it, the user's following of a mailed link, and Apple's answer to an authorisation.
class IdentityBackend {
public:
    virtual ~IdentityBackend() = default;
    virtual identity::IdentityEndpoints endpoints() const = 0;
    virtual http::HttpClient &http() = 0;
    virtual AppleSignInEndpoints apple() const = 0;
    // Follows the newest verification link mailed to `email`, as the user's browser would.
    virtual void followVerificationLink(const QString &email) = 0;
    // The callback URL of an authorisation that the user with `email` consented to.
    virtual std::optional<QUrl> answerApple(const QUrl &authorizationUrl, const QString &email) = 0;
    // The emulator does not implement the revocation of Apple tokens (it answers 501 on the path
    // that the service serves, and 404 elsewhere).
    virtual bool revokesAppleTokens() const = 0;

protected:
    // Blocks until the answer is there. Redirects are not followed, which is why the callers can
    // check for 303 and 302.
    http::HttpResponse get(const QString &url) {
        http::HttpRequest request;
        request.url = url;
        request.timeout = 30s;
        return async::runTask(http().send(request, {}));
    }
    // It sits in the base class so that it exists before the derived classes build their HTTP
    // clients with it. The backends run on real time, unlike the client under test, whose clock
    // the tests move by hand.
    async::SystemClock m_clock;
};

// Runs the official emulator. What the emulator has no page for, such as Apple's consent, is made
// up here in the form the client expects.
class EmulatorBackend final : public IdentityBackend {
public:
    EmulatorBackend() {
        // The service answers an unknown address and a wrong password alike, as new projects do.
        http::HttpRequest configure{"PATCH", m_emulator.emulatorUrl("/config"), {{"Content-Type", "application/json"}},
                                    R"({"emailPrivacyConfig":{"enableImprovedEmailPrivacy":true}})", 30s};
        // An exception is used because gtest's fatal assertions cannot be used in a constructor.
        // The backend is then not stored, so the next test that needs it tries again.
        if (async::runTask(m_http.send(configure, {})).status != 200) throw std::runtime_error("emulator config");
    }
    identity::IdentityEndpoints endpoints() const override { return m_emulator.endpoints("emulator-api-key"); }
    http::HttpClient &http() override { return m_http; }
    AppleSignInEndpoints apple() const override {
        // Neither address has to exist, since answerApple only reads the query of the
        // authorisation URL and sends nothing to it.
        return {QUrl("https://appleid.example/auth/authorize"), QUrl("https://functions.example/appleSignInCallback")};
    }
    void followVerificationLink(const QString &email) override {
        const auto codes = Json::parse(get(m_emulator.emulatorUrl("/oobCodes")).body.toStdString())["oobCodes"];
        std::string link;
        // There is no break: the last matching entry wins, which is how the newest link is picked.
        // The request type is checked because the list can also hold codes for other purposes.
        for (const auto &c : codes)
            if (c["email"] == email.toStdString() && c["requestType"] == "VERIFY_EMAIL") link = c["oobLink"];
        // A fatal failure leaves only this function; the calling test goes on and fails at its
        // next check.
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(get(QString::fromStdString(link)).status, 303) << "sent on to the continue URL";
    }
    // The emulator takes fake ID tokens as plain JSON claims. It takes a provider's verified
    // address as proof of an existing account of that address and links the two; the service
    // does not for Apple, so the fake tokens leave the address unverified.
    std::optional<QUrl> answerApple(const QUrl &authorizationUrl, const QString &email) override {
        const QUrlQuery request(authorizationUrl);
        // The audience and the nonce are taken from the authorisation request, so the token fits
        // that one request. The subject is derived from the address, so a second sign-in with the
        // same address is the same Apple user.
        const Json claims{{"iss", "https://appleid.apple.com"},
                          {"aud", request.queryItemValue("client_id").toStdString()},
                          {"sub", "apple-" + email.toStdString()},
                          {"email", email.toStdString()},
                          {"email_verified", false},
                          {"nonce", request.queryItemValue("nonce").toStdString()}};
        QUrlQuery fragment;
        fragment.addQueryItem("state", request.queryItemValue("state"));
        fragment.addQueryItem("code", "emulator-code");
        // QUrlQuery expects values that are already encoded. The JSON is therefore percent-encoded
        // first; otherwise a character such as & or % in it would be read as part of the query's
        // syntax.
        fragment.addQueryItem("id_token", QString::fromUtf8(QUrl::toPercentEncoding(QString::fromStdString(claims.dump()))));
        QUrl callback("com.dovrel.tolvanremote.auth://apple-sign-in");
        // The answer travels in the fragment, as state, code and id_token. The text is fully
        // encoded by now, so it is set strictly and not corrected a second time.
        callback.setFragment(fragment.toString(QUrl::FullyEncoded), QUrl::StrictMode);
        return callback;
    }
    bool revokesAppleTokens() const override { return false; }

private:
    // Declared before the emulator that works in it, so that the emulator is gone before the
    // directory is removed.
    QTemporaryDir m_dir;
    identity::IdentityEmulator m_emulator{QStringLiteral(TOLVAN_FIREBASE), m_dir.path()};
    http::NetworkHttpClient m_http{m_clock};
};

// Runs tolvan-cloud's identity half locally. Mail is read from its outbox, and Apple's part is
// played over HTTP by a simulated browser.
class StandInBackend final : public IdentityBackend {
public:
    identity::IdentityEndpoints endpoints() const override { return m_cloud.identityEndpoints(); }
    http::HttpClient &http() override { return m_http; }
    AppleSignInEndpoints apple() const override {
        return {QUrl(m_cloud.baseUrl() + "/auth/authorize"), QUrl(m_cloud.baseUrl() + "/appleSignInCallback")};
    }
    void followVerificationLink(const QString &email) override {
        const auto messages = Json::parse(get(m_cloud.baseUrl() + "/identity/outbox").body.toStdString())["messages"];
        std::string link;
        // As with the emulator, the last message to the address wins. There is no filter by kind
        // here, so the newest mail must be the verification mail.
        for (const auto &m : messages)
            if (m["to"] == email.toStdString()) link = m["link"];
        ASSERT_FALSE(link.empty());
        EXPECT_EQ(get(QString::fromStdString(link)).status, 302);
    }
    std::optional<QUrl> answerApple(const QUrl &authorizationUrl, const QString &email) override {
        const cloud::AppleBrowser::User user{email, QStringLiteral("Ada"), {}};
        return async::runTask(m_browser.authorize({}, authorizationUrl, cloud::AppleBrowser::Decision::Consent, user));
    }
    bool revokesAppleTokens() const override { return true; }

private:
    // The order matters: the cloud works in the directory, the HTTP client needs the cloud's
    // certificate to trust it, and the browser uses that client. Destruction runs the other way
    // round.
    QTemporaryDir m_dir;
    cloud::LocalCloud m_cloud{m_dir.path()};
    http::NetworkHttpClient m_http{m_clock, {m_cloud.caCertificate()}};
    cloud::AppleBrowser m_browser{m_http};
};

// One of each for the whole run, made when a test first needs it. They end with the run's
// environment: one added while the tests run is torn down first, before the main loop goes.
class Backends final : public testing::Environment {
public:
    static IdentityBackend &get(const std::string &name) {
        // The initialiser of a local static runs once, so the environment is registered once. It
        // is made with new and never deleted here because gtest takes ownership of it.
        static Backends *const backends = [] {
            auto *made = new Backends;
            testing::AddGlobalTestEnvironment(made);
            return made;
        }();
        // The first use of a name creates an empty slot, which the block below fills. Every later
        // test with that name gets the same backend, including the accounts earlier tests made in
        // it.
        auto &slot = backends->m_made[name];
        if (!slot) {
            if (name == "Emulator")
                slot = std::make_unique<EmulatorBackend>();
            else
                slot = std::make_unique<StandInBackend>();
        }
        return *slot;
    }
    // Ends both backends here, not in the destructor of the environment, which gtest may run
    // later.
    void TearDown() override { m_made.clear(); }

private:
    std::map<std::string, std::unique_ptr<IdentityBackend>> m_made;
};

// Each test gets a fresh keychain, defaults, client and model, but the backend is shared. The
// members depend on each other from top to bottom: the recorder wraps the backend's client, the
// identity client uses the recorder, and the model refers to the identity client. makeClient and
// makeModel run as initialisers and read the members above them, so reordering would use objects
// that do not exist yet.
class IdentityScenario : public testing::TestWithParam<std::string> {
protected:
    IdentityBackend &service = Backends::get(GetParam());
    AccountModelPlatform pieces;
    RecordingHttpClient http{service.http()};
    defaults::InMemoryDefaults defaults;
    std::unique_ptr<identity::RestIdentityClient> identity = makeClient();
    std::unique_ptr<AccountSessionModel> model = makeModel();

    std::unique_ptr<identity::RestIdentityClient> makeClient() {
        return std::make_unique<identity::RestIdentityClient>(http, pieces.keychain, pieces.clock, service.endpoints());
    }
    // Takes the standard test platform and replaces only the Apple addresses with those of the
    // backend. It can be called again to imitate a new start, with the same keychain and defaults.
    std::unique_ptr<AccountSessionModel> makeModel() {
        auto platform = pieces.platform();
        platform.apple = service.apple();
        return std::make_unique<AccountSessionModel>(*identity, defaults, "https://web.example/?status=verification-complete",
                                                     platform);
    }
    // An address that no other test used: the backends live for the whole run.
    static QString address(const char *name) {
        static int made = 0;
        return QStringLiteral("%1.%2@example.com").arg(QLatin1String(name)).arg(++made);
    }
    // The model's actions return at once and finish in the background. Its state and error text
    // may be read only after this.
    void settle() { async::runTask(model->idle()); }
    std::optional<QString> error() const { return model->errorMessage().value(); }
    // Signs up, follows the link and signs in: a verified user, signed in.
    void signedInUser(const QString &email, const QString &password = "secret1") {
        model->signUp(email, password);
        settle();
        ASSERT_EQ(error(), std::nullopt);
        service.followVerificationLink(email);
        model->refreshVerificationStatus();
        settle();
        ASSERT_EQ(model->verificationStatus().value(), EmailVerificationStatus::verified);
        model->signIn(email, password);
        settle();
        ASSERT_EQ(error(), std::nullopt);
        ASSERT_TRUE(model->userID().value());
    }
    void answerAppleFor(const QString &email) {
        // One queued callback answers one authorisation, so this is called before each Apple
        // sign-in or reauthentication. The address is captured by value because the callback runs
        // after this function has returned.
        pieces.webAuth.enqueueCallback([this, email](const QUrl &url) { return service.answerApple(url, email); });
    }
    // Returns whether the deletion went through. The reason for a refusal is in error().
    bool deleteWith(AccountSessionModel::Reauthentication reauthenticate) {
        return async::runTask(model->deleteAccount({}, std::move(reauthenticate)));
    }
    // Every exchange the client made in the test, token refreshes included, must have carried the
    // API key. Requests sent directly through the backend's client are not recorded and not
    // checked.
    void TearDown() override {
        for (const auto &exchange : http.exchanges) {
            SCOPED_TRACE(exchange.url.toStdString());
            EXPECT_EQ(http::lastHeader(exchange.headers, "X-Goog-Api-Key"), service.endpoints().apiKey.toUtf8());
        }
    }
};

TEST_P(IdentityScenario, SignUpVerifyThroughTheMailedLinkAndSignIn) {
    const auto email = address("ada");
    model->signUp(email, "secret1");
    settle();
    EXPECT_EQ(model->noticeMessage().value(), "Verification email sent.");
    EXPECT_EQ(model->verificationStatus().value(), EmailVerificationStatus::waiting);
    // The identity client already has a user at this point, but the model does not count an
    // unverified one as signed in.
    EXPECT_EQ(model->userID().value(), std::nullopt);
    ASSERT_TRUE(identity->currentUser());
    EXPECT_TRUE(identity->currentUser()->providerIds.contains("password"));

    // The password is correct; the model refuses only because the address is still unverified.
    model->signIn(email, "secret1");
    settle();
    EXPECT_EQ(error(), "Verify your email before signing in.");
    EXPECT_EQ(model->userID().value(), std::nullopt);

    service.followVerificationLink(email);
    model->refreshVerificationStatus();
    settle();
    EXPECT_EQ(model->verificationStatus().value(), EmailVerificationStatus::verified);
    EXPECT_FALSE(identity->currentUser()) << "a verified address signs in again";

    // Spaces and capitals in the typed address are removed on the way: the model shows the plain
    // lower-case form afterwards.
    model->signIn(" " + email.toUpper() + " ", "secret1");
    settle();
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(model->email().value(), email);
    // The status belongs to the verification step alone and is empty again once the user is signed
    // in.
    EXPECT_EQ(model->verificationStatus().value(), std::nullopt);
    EXPECT_TRUE(identity->currentUser()->emailVerified);
}

TEST_P(IdentityScenario, EveryRefusalShowsItsText) {
    const auto email = address("ada");
    signedInUser(email);
    struct Row {
        const char *name;
        std::function<void()> act;
        QString text;
    };
    // Each action runs only when its row is reached, so new addresses are made at that moment. The
    // weak password has five characters, one short of the six required; empty passwords get the
    // same text as a weak one at sign-up and as a wrong one at sign-in.
    const Row rows[] = {
        {"ExistingAddress", [&] { model->signUp(email, "secret2"); }, kExists},
        {"WeakPassword", [&] { model->signUp(address("weak"), "12345"); },
         "Use a stronger password with at least 6 characters."},
        {"EmptyPasswordAtSignUp", [&] { model->signUp(address("empty"), ""); },
         "Use a stronger password with at least 6 characters."},
        {"WrongPassword", [&] { model->signIn(email, "secret2"); }, kIncorrect},
        {"UnknownAddress", [&] { model->signIn(address("nobody"), "secret1"); }, kIncorrect},
        {"EmptyPasswordAtSignIn", [&] { model->signIn(email, ""); }, kIncorrect},
        {"AppleForAnAddressWithAPassword", [&] {
             // The address already belongs to a password account, so Apple's sign-in must be
             // refused and not linked to it.
             answerAppleFor(email);
             model->signInWithApple();
         }, kExists},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // signedInUser leaves a user signed in. Without this step the check for no user below
        // would fail even after a correct refusal.
        model->signOut();
        row.act();
        settle();
        EXPECT_EQ(error(), row.text);
        EXPECT_EQ(model->userID().value(), std::nullopt);
    }
}

// What the service answers to requests that no client of ours should send, but that tell a
// stand-in from the service when they differ.
TEST_P(IdentityScenario, MalformedRequestsGetTheServicesAnswers) {
    const auto endpoints = service.endpoints();
    struct Row {
        const char *name;
        QString url;
        QByteArray contentType;
        QByteArray body;
        bool withKey;
        int status;
        std::string message;
    };
    const QString v1 = endpoints.accountsUrl + "/accounts:";
    // The message is compared exactly. Rows without a key expect 403, rows with a faulty body 400,
    // and unknown calls 404. Revocation exists only under v2, so the v1 path counts as unknown.
    const Row rows[] = {
        {"NoApiKey", v1 + "signInWithPassword", "application/json", R"({"email":"a@example.com","password":"p"})",
         false, 403, "The request is missing a valid API key."},
        {"NoApiKeyAtRefresh", endpoints.tokenUrl, "application/x-www-form-urlencoded",
         "grant_type=refresh_token&refresh_token=x", false, 403, "The request is missing a valid API key."},
        {"MissingAddress", v1 + "signInWithPassword", "application/json", R"({"password":"secret1"})", true, 400,
         "MISSING_EMAIL"},
        {"MalformedAddress", v1 + "signInWithPassword", "application/json",
         R"({"email":"not-an-address","password":"secret1"})", true, 400, "INVALID_EMAIL"},
        {"MissingPassword", v1 + "signInWithPassword", "application/json", R"({"email":"a@example.com"})", true, 400,
         "MISSING_PASSWORD"},
        {"MissingAddressAtSignUp", v1 + "signUp", "application/json", R"({"password":"secret1"})", true, 400,
         "MISSING_EMAIL"},
        {"MissingIdToken", v1 + "lookup", "application/json", "{}", true, 400, "MISSING_ID_TOKEN"},
        {"MalformedIdToken", v1 + "lookup", "application/json", R"({"idToken":"a.b.c"})", true, 400,
         "INVALID_ID_TOKEN"},
        {"NotJson", v1 + "signUp", "text/plain", R"({"email":"a@example.com","password":"secret1"})", true, 400,
         "Invalid content-type: text/plain"},
        {"UnknownRefreshToken", endpoints.tokenUrl, "application/x-www-form-urlencoded",
         "grant_type=refresh_token&refresh_token=x", true, 400, "INVALID_REFRESH_TOKEN"},
        {"RevocationOnV1", v1 + "revokeToken", "application/json", "{}", true, 404, "Not Found"},
        {"UnknownCall", v1 + "noSuchCall", "application/json", "{}", true, 404, "Not Found"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Sent past the recording client on purpose: the rows without a key would otherwise fail
        // the check in TearDown.
        http::HttpRequest request{"POST", row.url, {{"Content-Type", row.contentType}}, row.body, 30s};
        if (row.withKey) request.headers.emplace_back("X-Goog-Api-Key", endpoints.apiKey.toUtf8());
        const auto response = async::runTask(service.http().send(request, {}));
        EXPECT_EQ(response.status, row.status);
        // Parsing without exceptions yields a discarded value for text that is not JSON. It is no
        // object, so the error stays null and the assertion below prints the raw answer.
        const auto body = Json::parse(response.body.toStdString(), nullptr, false);
        const auto error = body.is_object() && body.contains("error") ? body["error"] : Json();
        ASSERT_TRUE(error.is_object()) << response.body.toStdString();
        // value() throws on anything but an object, hence the assertion before it. A missing
        // member becomes null and shows up as an ordinary mismatch.
        EXPECT_EQ(error.value("code", Json()), row.status);
        EXPECT_EQ(error.value("message", Json()), row.message);
    }
}

TEST_P(IdentityScenario, TokensAreCachedRefreshedWhenTheyRunOutAndKeptAcrossARestart) {
    signedInUser(address("ada"));
    // Signing in may already have refreshed a token, so the test counts from here and not from
    // zero.
    const auto refreshes = http.countOf("/token");
    const auto first = async::runTask(identity->idToken({}, false));
    EXPECT_EQ(async::runTask(identity->idToken({}, false)), first);
    EXPECT_EQ(http.countOf("/token"), refreshes) << "a cached token is handed out while it is valid";

    // The flag forces a refresh although the cached token is still valid.
    async::runTask(identity->idToken({}, true));
    EXPECT_EQ(http.countOf("/token"), refreshes + 1);
    // Only the client's clock moves; the service runs on real time. ID tokens of this service last
    // an hour, so about four minutes are left, and the client refreshes already.
    pieces.clock.manual.advance(56min);
    async::runTask(identity->idToken({}, false));
    EXPECT_EQ(http.countOf("/token"), refreshes + 2) << "refreshed shortly before it runs out";
    EXPECT_TRUE(async::runTask(identity->reloadUser({})).emailVerified) << "the service takes the new token";

    // A new start finds the user in the keychain; its refresh token still works.
    const auto user = identity->currentUser();
    // The model refers to the identity client and has to go before that client is replaced.
    model.reset();
    identity = makeClient();
    model = makeModel();
    EXPECT_EQ(identity->currentUser(), user);
    EXPECT_EQ(model->userID().value(), user->uid);
    // The new client starts without an ID token and has to fetch one with the stored refresh
    // token. That is the third refresh, after the forced one and the one at 56 minutes.
    EXPECT_FALSE(async::runTask(identity->idToken({}, false)).isEmpty());
    EXPECT_EQ(http.countOf("/token"), refreshes + 3);
}

TEST_P(IdentityScenario, ReauthenticateWithThePasswordAndDelete) {
    const auto email = address("ada");
    signedInUser(email);
    // A failed reauthentication stops the deletion before the account service is asked, as the
    // empty request list below shows. The text names only the password, since the address is
    // already known here.
    EXPECT_FALSE(deleteWith([this](std::stop_token stop) { return model->reauthenticateWithPassword(stop, "wrong!1"); }));
    EXPECT_EQ(error(), "Password is incorrect.");
    EXPECT_FALSE(deleteWith([this](std::stop_token stop) { return model->reauthenticateWithPassword(stop, ""); }));
    EXPECT_EQ(error(), "Password is incorrect.");
    EXPECT_TRUE(pieces.server.requests().empty());

    // This server plays the account service that carries out the deletion. Its answer must be
    // queued before the deletion starts.
    pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    const auto refreshes = http.countOf("/token");
    EXPECT_TRUE(deleteWith([this](std::stop_token stop) { return model->reauthenticateWithPassword(stop, "secret1"); }));
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_EQ(http.countOf("/token"), refreshes + 1) << "the deletion carries a freshly refreshed token";
    ASSERT_EQ(pieces.server.requests().size(), 1u);

    // The account service removes the identity account on its side; here the client does.
    async::runTask(identity->deleteUser({}));
    EXPECT_FALSE(identity->currentUser());
    // The address is now unknown to the backend, which gives the same text as a wrong password.
    model->signIn(email, "secret1");
    settle();
    EXPECT_EQ(error(), kIncorrect);
}

TEST_P(IdentityScenario, SignInWithAppleReauthenticateAndDelete) {
    const auto email = address("apple");
    answerAppleFor(email);
    model->signInWithApple();
    settle();
    ASSERT_EQ(error(), std::nullopt);
    ASSERT_TRUE(model->userID().value());
    EXPECT_TRUE(model->usesAppleSignIn());
    EXPECT_EQ(model->email().value(), email);
    // Kept to show that the second sign-in below finds the existing account and does not create
    // another.
    const auto uid = *model->userID().value();

    // The same Apple user signs in to the same account again.
    model->signOut();
    answerAppleFor(email);
    model->signInWithApple();
    settle();
    EXPECT_EQ(model->userID().value(), uid);

    // Reauthentication goes through Apple once more and uses up one queued answer.
    answerAppleFor(email);
    // Queued for both backends. With the emulator it stays unused, because the failed revocation
    // ends the deletion first.
    pieces.server.enqueue(ScriptedResponse::json(200, R"({"status":"completed"})"));
    const bool deleted = deleteWith([this](std::stop_token stop) { return model->reauthenticateWithApple(stop); });
    // Both backends must see exactly one revocation; only its outcome differs.
    EXPECT_EQ(http.countOf("/v2/accounts:revokeToken"), 1u);
    if (service.revokesAppleTokens()) {
        EXPECT_TRUE(deleted);
        EXPECT_EQ(error(), std::nullopt);
    } else {
        // The emulator has the path but not the call.
        EXPECT_FALSE(deleted);
        // The 501 is the last exchange, so the client sent nothing more to the identity service
        // after the refusal.
        EXPECT_EQ(http.exchanges.back().status, 501);
        EXPECT_TRUE(pieces.server.requests().empty()) << "no deletion without a revocation";
    }
    // The scripted account service removes nothing, so the identity account still exists after
    // either branch and can be deleted here.
    async::runTask(identity->deleteUser({}));
    EXPECT_FALSE(identity->currentUser());
}

INSTANTIATE_TEST_SUITE_P(Backends, IdentityScenario, testing::Values("Emulator", "StandIn"),
                         [](const auto &info) { return info.param; });

}  // namespace
}  // namespace tolvan::account

// The identity half's rules that need the service's own clock: limits on failed sign-ins, new
// accounts, sessions and verification mails, the end of refresh sessions and when their renewal
// is written, and answers that wait for a password hash. In process, on virtual time.
#include "IdentityService.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>
#include <vector>

namespace tolvan::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class IdentityServiceRulesTest : public testing::Test {
protected:
    QTemporaryDir dir;
    async::ManualClock clock;
    // Bounds the tests reach: three new accounts an hour from one client's address, three
    // sessions of a user, two verification mails of an account each half hour.
    IdentityService service{dir.path(),
                            {.issuer = "https://issuer.example",
                             .audience = "test-project",
                             .apiKey = "key-1",
                             .newAccountsPerAddress = {3, std::chrono::minutes(20)},
                             .sessionsPerUser = 3,
                             .verificationMailsPerUser = {2, std::chrono::minutes(30)}},
                            clock};

    // Sends one request; the answer may come later, from the main loop.
    struct Pending {
        std::shared_ptr<std::optional<httpd::HttpResponse>> answer = std::make_shared<std::optional<httpd::HttpResponse>>();
        bool answered() const { return answer->has_value(); }
        std::pair<int, Json> wait() const {
            async::runUntil([this] { return answered(); });
            return {(*answer)->status, Json::parse((*answer)->body, nullptr, false)};
        }
    };
    // `source` is the address the request comes from.
    Pending send(const std::string &path, const std::string &body,
                 const std::string &contentType = "application/x-www-form-urlencoded",
                 const std::string &source = "127.0.0.1") {
        httpd::HttpRequest request;
        request.method = "POST";
        request.target = path;
        request.path = path;
        request.fromLoopback = true;
        request.peerAddress = source;
        request.headers = {{"content-type", contentType}, {"x-goog-api-key", "key-1"}};
        request.body = body;
        Pending pending;
        service.handle(request, [answer = pending.answer](httpd::HttpResponse r) {
            if (!answer->has_value()) *answer = std::move(r);
        });
        return pending;
    }
    Pending call(const char *name, const Json &body, const std::string &source = "127.0.0.1") {
        return send(std::string("/identity/v1/accounts:") + name, body.dump(), "application/json", source);
    }
    static std::string errorOf(const std::pair<int, Json> &reply) {
        if (!reply.second.is_object() || !reply.second.contains("error")) return "";
        const auto message = reply.second["error"]["message"].get<std::string>();
        return message.substr(0, message.find(' '));
    }
    Json signUp(const std::string &email, const std::string &source = "127.0.0.1") {
        const auto reply = call("signUp", {{"email", email}, {"password", "secret1"}}, source).wait();
        EXPECT_EQ(reply.first, 200) << reply.second.dump();
        return reply.second;
    }
    std::pair<int, Json> signIn(const std::string &email, const std::string &password,
                                const std::string &source = "127.0.0.1") {
        return call("signInWithPassword", {{"email", email}, {"password", password}}, source).wait();
    }
    std::pair<int, Json> askForVerification(const Json &session) {
        return call("sendOobCode", {{"requestType", "VERIFY_EMAIL"}, {"idToken", session["idToken"]}}).wait();
    }
    // The end of each session as the data folder holds it.
    std::vector<std::int64_t> storedSessionEnds() const {
        QFile file(dir.filePath("identity/accounts.json"));
        if (!file.open(QIODevice::ReadOnly)) return {};
        const auto stored = Json::parse(file.readAll().toStdString());
        std::vector<std::int64_t> ends;
        for (const auto &[hash, session] : stored.at("sessions").items())
            ends.push_back(session["expiresAt"].get<std::int64_t>());
        return ends;
    }
    std::pair<int, Json> refresh(const Json &session) {
        return send("/identity/v1/token",
                    "grant_type=refresh_token&refresh_token=" + session["refreshToken"].get<std::string>())
            .wait();
    }
};

TEST_F(IdentityServiceRulesTest, ASignInAnswersOnlyOnceItsHashIsDoneWhetherOrNotTheAddressExists) {
    signUp("ada@example.com");
    // Neither answer comes from the request itself: both wait for a hash on a worker.
    const auto known = call("signInWithPassword", {{"email", "ada@example.com"}, {"password", "wrong-1"}});
    const auto unknown = call("signInWithPassword", {{"email", "nobody@example.com"}, {"password", "wrong-1"}});
    EXPECT_FALSE(known.answered());
    EXPECT_FALSE(unknown.answered());
    EXPECT_EQ(known.wait(), unknown.wait()) << "the same answer too";
    EXPECT_EQ(errorOf(unknown.wait()), "INVALID_LOGIN_CREDENTIALS");
}

TEST_F(IdentityServiceRulesTest, WhoKnowsOnlyTheAddressKeepsItsOwnerOutForAMinuteAtMost) {
    signUp("ada@example.com");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(signIn("ada@example.com", "wrong-1")), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1")), "TOO_MANY_ATTEMPTS_TRY_LATER");
    clock.advance(1s);
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200) << "the lock of an address is short";

    // Someone fails again each time the lock ends, from ever new addresses of their own: the lock
    // doubles, and stays at a minute.
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(errorOf(signIn("ada@example.com", "wrong-1", "10.0.0.1")), "INVALID_LOGIN_CREDENTIALS");
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(errorOf(signIn("ada@example.com", "wrong-1", "10.1.0." + std::to_string(i))),
                  "INVALID_LOGIN_CREDENTIALS")
            << "attempt " << i;
        EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1")), "TOO_MANY_ATTEMPTS_TRY_LATER");
        clock.advance(std::chrono::seconds(std::min(1 << i, 60)) - 1ms);
        EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1")), "TOO_MANY_ATTEMPTS_TRY_LATER") << "attempt " << i;
        clock.advance(1ms);
    }
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200);
}

TEST_F(IdentityServiceRulesTest, OneClientFailingAcrossAddressesIsLockedOutAlone) {
    signUp("ada@example.com");
    for (int i = 0; i < 21; ++i)
        EXPECT_EQ(errorOf(signIn("user" + std::to_string(i) + "@example.com", "123456", "10.0.0.1")),
                  "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1", "10.0.0.1")), "TOO_MANY_ATTEMPTS_TRY_LATER");
    EXPECT_EQ(signIn("ada@example.com", "secret1", "10.0.0.2").first, 200) << "another client is not locked out";
    clock.advance(1s);
    EXPECT_EQ(signIn("ada@example.com", "secret1", "10.0.0.1").first, 200);
}

TEST_F(IdentityServiceRulesTest, FailuresSprayedOverManyAddressesSlowSignInsAndRefuseNone) {
    signUp("ada@example.com");
    // From as many clients: no address and no client has failed more than once.
    std::vector<Pending> spray;
    for (int i = 0; i < 51; ++i)
        spray.push_back(call("signInWithPassword",
                             {{"email", "user" + std::to_string(i) + "@example.com"}, {"password", "123456"}},
                             "10.0.0." + std::to_string(i)));
    for (const auto &attempt : spray) EXPECT_EQ(errorOf(attempt.wait()), "INVALID_LOGIN_CREDENTIALS");
    const auto held = call("signInWithPassword", {{"email", "ada@example.com"}, {"password", "secret1"}});
    EXPECT_FALSE(held.answered());
    clock.advance(1s);
    EXPECT_EQ(held.wait().first, 200) << "the right password goes through, a second later";
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200) << "a success does not count against anyone";
}

TEST_F(IdentityServiceRulesTest, ARefreshSessionEndsThirtyDaysAfterItsLastUse) {
    const auto session = signUp("ada@example.com");
    clock.advance(29 * 24h);
    ASSERT_EQ(refresh(session).first, 200) << "each use moves its end on";
    clock.advance(29 * 24h);
    ASSERT_EQ(refresh(session).first, 200);
    clock.advance(30 * 24h + 1s);
    EXPECT_EQ(errorOf(refresh(session)), "TOKEN_EXPIRED");
    EXPECT_EQ(errorOf(refresh(session)), "INVALID_REFRESH_TOKEN") << "an ended session is gone";
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200) << "the account itself stays";
}

// A renewal is cheap to lose and a client may renew as often as it likes: it is written within a
// second, not at each renewal.
TEST_F(IdentityServiceRulesTest, ASessionsRenewalIsWrittenWithinASecond) {
    const auto session = signUp("ada@example.com");
    const auto made = storedSessionEnds();
    ASSERT_EQ(made.size(), 1u);
    clock.advance(24h);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(refresh(session).first, 200);
    EXPECT_EQ(storedSessionEnds(), made);
    clock.advance(1s);
    EXPECT_EQ(storedSessionEnds(), std::vector<std::int64_t>{made[0] + 24 * 3600});
}

// Signing in again and again grows nothing: past its bound a user's new session ends the one
// unused longest. Other users keep theirs.
TEST_F(IdentityServiceRulesTest, AUserHoldsABoundedNumberOfSessions) {
    const auto first = signUp("ada@example.com");
    const auto other = signUp("bob@example.com");
    std::vector<Json> sessions{first};
    for (int i = 0; i < 2; ++i) {  // the bound
        clock.advance(1s);
        sessions.push_back(signIn("ada@example.com", "secret1").second);
    }
    clock.advance(1s);
    ASSERT_EQ(refresh(first).first, 200) << "used again: the second is now unused longest";
    clock.advance(1s);
    sessions.push_back(signIn("ada@example.com", "secret1").second);
    EXPECT_EQ(errorOf(refresh(sessions[1])), "INVALID_REFRESH_TOKEN");
    for (const auto i : {0, 2, 3}) EXPECT_EQ(refresh(sessions[i]).first, 200) << "session " << i;
    EXPECT_EQ(refresh(other).first, 200);
    EXPECT_EQ(storedSessionEnds().size(), 4u);
}

// An account asks for its verification mails and no more until time gives it another, as the
// service refuses it; another account asks for its own.
TEST_F(IdentityServiceRulesTest, AnAccountAsksForABoundedNumberOfVerificationMails) {
    const auto ada = signUp("ada@example.com");
    for (int i = 0; i < 2; ++i) EXPECT_EQ(askForVerification(ada).first, 200) << "mail " << i;
    const auto refused = askForVerification(ada);
    EXPECT_EQ(refused.first, 400);
    EXPECT_EQ(refused.second["error"]["message"], "TOO_MANY_ATTEMPTS_TRY_LATER");
    EXPECT_EQ(askForVerification(signUp("bob@example.com")).first, 200);
    clock.advance(30min - 1ms);
    EXPECT_EQ(errorOf(askForVerification(ada)), "TOO_MANY_ATTEMPTS_TRY_LATER");
    clock.advance(1ms);
    EXPECT_EQ(askForVerification(ada).first, 200);
}

TEST_F(IdentityServiceRulesTest, OfTwoSignUpsOfAnAddressThatHashAtOnceOnlyOneMakesTheAccount) {
    const auto first = call("signUp", {{"email", "ada@example.com"}, {"password", "secret1"}});
    const auto second = call("signUp", {{"email", "ada@example.com"}, {"password", "secret2"}});
    const auto a = first.wait(), b = second.wait();
    // The two hash on two workers; whichever is done first makes the account.
    ASSERT_EQ((std::set<int>{a.first, b.first}), (std::set<int>{200, 400}));
    const auto &refused = a.first == 400 ? a : b;
    EXPECT_EQ(errorOf(refused), "EMAIL_EXISTS");
    EXPECT_EQ(signIn("ada@example.com", a.first == 200 ? "secret1" : "secret2").first, 200);
    // The refused one gave back its place among the address's new accounts: two more fit.
    signUp("bob@example.com");
    signUp("carol@example.com");
}

// A client's address makes its new accounts and no more until time gives it another: refused at
// once, as the service refuses it, with no hash made. Refused sign-ups do not count, and other
// addresses make theirs.
TEST_F(IdentityServiceRulesTest, AnAddressMakesABoundedNumberOfNewAccounts) {
    signUp("ada@example.com");
    EXPECT_EQ(errorOf(call("signUp", {{"email", "ada@example.com"}, {"password", "secret1"}}).wait()), "EMAIL_EXISTS");
    EXPECT_EQ(errorOf(call("signUp", {{"email", "bob@example.com"}, {"password", "1"}}).wait()), "WEAK_PASSWORD");
    signUp("bob@example.com");
    signUp("carol@example.com");  // the bound
    const auto refused = call("signUp", {{"email", "dave@example.com"}, {"password", "secret1"}});
    ASSERT_TRUE(refused.answered()) << "refused before any hash";
    const auto [status, body] = refused.wait();
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body["error"]["message"], "TOO_MANY_ATTEMPTS_TRY_LATER : We have blocked all requests from this device "
                                        "due to unusual activity. Try again later.");
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200) << "its accounts still sign in";
    signUp("dave@example.com", "10.0.0.9");

    clock.advance(20min - 1ms);
    EXPECT_EQ(errorOf(call("signUp", {{"email", "erin@example.com"}, {"password", "secret1"}}).wait()),
              "TOO_MANY_ATTEMPTS_TRY_LATER");
    clock.advance(1ms);
    signUp("erin@example.com");
    EXPECT_EQ(errorOf(call("signUp", {{"email", "frank@example.com"}, {"password", "secret1"}}).wait()),
              "TOO_MANY_ATTEMPTS_TRY_LATER");
}

}  // namespace
}  // namespace tolvan::cloud

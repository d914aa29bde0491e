// The identity half's rules that need the service's own clock: limits on failed sign-ins, the
// end of refresh sessions, and answers that wait for a password hash. In process, on virtual time.
#include "IdentityService.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>

namespace tolvan::cloud {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class IdentityServiceRulesTest : public testing::Test {
protected:
    QTemporaryDir dir;
    async::ManualClock clock;
    IdentityService service{dir.path(), {"https://issuer.example", "test-project", "key-1"}, clock};

    // Sends one request; the answer may come later, from the main loop.
    struct Pending {
        std::shared_ptr<std::optional<httpd::HttpResponse>> answer = std::make_shared<std::optional<httpd::HttpResponse>>();
        bool answered() const { return answer->has_value(); }
        std::pair<int, Json> wait() const {
            async::runUntil([this] { return answered(); });
            return {(*answer)->status, Json::parse((*answer)->body, nullptr, false)};
        }
    };
    Pending send(const std::string &path, const std::string &body,
                 const std::string &contentType = "application/x-www-form-urlencoded") {
        httpd::HttpRequest request;
        request.method = "POST";
        request.target = path;
        request.path = path;
        request.headers = {{"content-type", contentType}, {"x-goog-api-key", "key-1"}};
        request.body = body;
        Pending pending;
        service.handle(request, [answer = pending.answer](httpd::HttpResponse r) {
            if (!answer->has_value()) *answer = std::move(r);
        });
        return pending;
    }
    Pending call(const char *name, const Json &body) {
        return send(std::string("/identity/v1/accounts:") + name, body.dump(), "application/json");
    }
    static std::string errorOf(const std::pair<int, Json> &reply) {
        if (!reply.second.is_object() || !reply.second.contains("error")) return "";
        const auto message = reply.second["error"]["message"].get<std::string>();
        return message.substr(0, message.find(' '));
    }
    Json signUp(const std::string &email) {
        const auto reply = call("signUp", {{"email", email}, {"password", "secret1"}}).wait();
        EXPECT_EQ(reply.first, 200) << reply.second.dump();
        return reply.second;
    }
    std::pair<int, Json> signIn(const std::string &email, const std::string &password) {
        return call("signInWithPassword", {{"email", email}, {"password", password}}).wait();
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

TEST_F(IdentityServiceRulesTest, FailedSignInsAreLimitedPerAddressAndOverAllAddresses) {
    signUp("ada@example.com");
    for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(signIn("ada@example.com", "wrong-1")), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1")), "TOO_MANY_ATTEMPTS_TRY_LATER");
    clock.advance(15min);
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200) << "the lock of an address ends";

    // Spraying across addresses: past the overall allowance every sign-in waits a moment.
    std::vector<Pending> spray;
    for (int i = 0; i < 51; ++i)
        spray.push_back(call("signInWithPassword", {{"email", "user" + std::to_string(i) + "@example.com"},
                                                    {"password", "123456"}}));
    for (const auto &attempt : spray) EXPECT_EQ(errorOf(attempt.wait()), "INVALID_LOGIN_CREDENTIALS");
    EXPECT_EQ(errorOf(signIn("ada@example.com", "secret1")), "TOO_MANY_ATTEMPTS_TRY_LATER");
    clock.advance(1s);
    EXPECT_EQ(signIn("ada@example.com", "secret1").first, 200);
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

TEST_F(IdentityServiceRulesTest, OfTwoSignUpsOfAnAddressThatHashAtOnceOnlyOneMakesTheAccount) {
    const auto first = call("signUp", {{"email", "ada@example.com"}, {"password", "secret1"}});
    const auto second = call("signUp", {{"email", "ada@example.com"}, {"password", "secret2"}});
    const auto a = first.wait(), b = second.wait();
    // The two hash on two workers; whichever is done first makes the account.
    ASSERT_EQ((std::set<int>{a.first, b.first}), (std::set<int>{200, 400}));
    const auto &refused = a.first == 400 ? a : b;
    EXPECT_EQ(errorOf(refused), "EMAIL_EXISTS");
    EXPECT_EQ(signIn("ada@example.com", a.first == 200 ? "secret1" : "secret2").first, 200);
}

}  // namespace
}  // namespace tolvan::cloud

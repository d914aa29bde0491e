// tolvan-cloud under clients that turn its limits on failed attempts against the people they
// protect: sign-ins, pair codes, the password hashing queue, the outbox, and the connections of
// one address. Clients come from
// addresses of their own in 127.0.0.0/8, so that the cloud tells them apart as it tells clients
// on the network apart.
#include "TokenSigner.h"

#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/RawConnection.h"
#include "httpd/testing/ServiceProcess.h"

#include <QUuid>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <thread>

namespace tolvan::cloud {
namespace {

using namespace std::chrono_literals;
using httpd::testing::HttpReply;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::RawConnection;
using httpd::testing::ServiceProcess;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char *kIssuer = "https://127.0.0.1/identity/lock-out";
constexpr const char *kAudience = "lock-out";
constexpr const char *kApiKey = "lock-out-key";
const std::string kSignIn = std::string("/identity/v1/accounts:signInWithPassword?key=") + kApiKey;

std::string randomHost() {
    return QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
}

std::string signInRequest(const std::string &email, const std::string &password) {
    const std::string body = Json{{"email", email}, {"password", password}}.dump();
    return "POST " + kSignIn + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The whole of one answer on `connection` (head and body), or what came before the deadline.
std::string answerOn(RawConnection &connection, std::chrono::milliseconds deadline) {
    std::string bytes;
    const auto until = Clock::now() + deadline;
    for (;;) {
        if (const auto head = bytes.find("\r\n\r\n"); head != std::string::npos) {
            const auto at = bytes.find("Content-Length: ");
            if (at != std::string::npos && bytes.size() >= head + 4 + std::stoul(bytes.substr(at + 16))) return bytes;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left <= 0ms) return bytes;
        const auto chunk = connection.receiveSome(65536, left);
        if (!chunk) return bytes;
        bytes += *chunk;
    }
}

class CloudLockOut : public testing::Test {
protected:
    void SetUp() override {
        std::signal(SIGPIPE, SIG_IGN);
        std::string pattern = (std::filesystem::temp_directory_path() / "cloud-lock-out-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        m_cloud.reset();
        std::filesystem::remove_all(m_dir);
    }

    void start(std::vector<std::string> options = {}) {
        std::vector<std::string> arguments{"--data-dir", m_dir,        "--port",  "0",         "--issuer",
                                           kIssuer,      "--audience", kAudience, "--api-key", kApiKey};
        arguments.insert(arguments.end(), options.begin(), options.end());
        m_cloud =
            std::make_unique<ServiceProcess>(TOLVAN_CLOUD_EXECUTABLE, arguments, std::map<std::string, std::string>{});
        const auto port = m_cloud->waitUntilListening();
        ASSERT_TRUE(port) << "tolvan-cloud did not start";
        m_port = *port;
        m_keys = std::make_unique<TokenSigner>(QString::fromStdString(m_dir));
    }

    // One request on a new connection from `source`.
    HttpReply call(const std::string &source, const std::string &method, const std::string &path,
                   const std::map<std::string, std::string> &headers = {}, const std::string &body = {}) {
        LoopbackHttpClient client(m_port, true, source);
        return client.request(method, path, headers, body);
    }
    static std::string errorOf(const HttpReply &reply) {
        const auto json = reply.json();
        if (!json.is_object() || !json.contains("error")) return "";
        const auto message = json["error"]["message"].get<std::string>();
        return message.substr(0, message.find(' '));
    }
    HttpReply signIn(const std::string &source, const std::string &email, const std::string &password,
                     const std::map<std::string, std::string> &headers = {}) {
        return call(source, "POST", kSignIn, headers, Json{{"email", email}, {"password", password}}.dump());
    }
    void signUp(const std::string &email, const std::string &password) {
        const auto reply = call("127.0.0.1", "POST", std::string("/identity/v1/accounts:signUp?key=") + kApiKey, {},
                                Json{{"email", email}, {"password", password}}.dump());
        ASSERT_EQ(reply.status, 200) << reply.body;
    }
    // A verified account's ID token, signed with the cloud's own key.
    std::string token(const std::string &uid) const {
        const auto now = static_cast<std::int64_t>(std::time(nullptr));
        return m_keys
            ->sign({{"iss", kIssuer},
                    {"aud", kAudience},
                    {"sub", uid},
                    {"user_id", uid},
                    {"iat", now - 10},
                    {"exp", now + 3600},
                    {"email", uid + "@example.com"},
                    {"email_verified", true}})
            .toStdString();
    }
    HttpReply pairCall(const std::string &source, const std::string &uid, const std::string &host, const char *what,
                       const Json &body) {
        return call(source, "POST", "/tolvanRemoteAccess/v1/me/hosts/" + host + "/pairing/" + what,
                    {{"Authorization", "Bearer " + token(uid)}}, body.dump());
    }
    // A pair code guess by `uid` for its own Mac `host`.
    HttpReply guess(const std::string &source, const std::string &uid, const std::string &host,
                    const std::string &code) {
        return pairCall(source, uid, host, "request", {{"hostCredential", uid + "-credential"}, {"code", code}});
    }
    std::string registerPairCode(const std::string &uid, const std::string &host) {
        const auto reply = pairCall("127.0.0.1", uid, host, "register", {{"hostCredential", uid + "-credential"}});
        EXPECT_EQ(reply.status, 200) << reply.body;
        return reply.json().value("pairCode", "");
    }

    std::string m_dir;
    std::unique_ptr<ServiceProcess> m_cloud;
    std::uint16_t m_port = 0;
    std::unique_ptr<TokenSigner> m_keys;
};

TEST_F(CloudLockOut, SignInFailuresSprayedFromManyClientsLockNobodyOut) {
    start();
    signUp("ada@example.com", "secret1");
    // Past the overall allowance, all at once, from clients that each fail once for an address
    // of their own.
    std::vector<std::unique_ptr<RawConnection>> spray;
    for (int i = 1; i <= 60; ++i) {
        spray.push_back(std::make_unique<RawConnection>(
            m_port, RawConnection::Options{.tls = true, .sourceAddress = "127.0.1." + std::to_string(i)}));
        spray.back()->send(signInRequest("u" + std::to_string(i) + "@example.com", "123456"));
    }
    for (auto &connection : spray)
        EXPECT_NE(answerOn(*connection, 30s).find("INVALID_LOGIN_CREDENTIALS"), std::string::npos);
    const auto owner = signIn("127.0.2.1", "ada@example.com", "secret1");
    EXPECT_EQ(owner.status, 200) << owner.body;
}

TEST_F(CloudLockOut, WrongPasswordsForAnAddressLockItsOwnerOutOnlyBriefly) {
    start();
    signUp("ada@example.com", "secret1");
    for (int i = 0; i < 6; ++i) signIn("127.0.3.1", "ada@example.com", "wrong-1");
    // Waiting for the owner to be let in again, as the owner would, trying now and then.
    const auto until = Clock::now() + 15s;
    HttpReply owner;
    while ((owner = signIn("127.0.3.2", "ada@example.com", "secret1")).status != 200 && Clock::now() < until) {
        EXPECT_EQ(errorOf(owner), "TOO_MANY_ATTEMPTS_TRY_LATER");
        std::this_thread::sleep_for(250ms);  // the owner's pace
    }
    EXPECT_EQ(owner.status, 200) << "the owner is still locked out: " << owner.body;
}

// The client's address is the peer's; behind a trusted proxy, the one that proxy adds last to
// "X-Forwarded-For". Whatever a client writes there itself changes nothing.
TEST_F(CloudLockOut, OneClientFailingAcrossAddressesIsLockedOutAlone) {
    start({"--trusted-proxy", "127.0.0.9"});
    signUp("ada@example.com", "secret1");
    const std::map<std::string, std::string> viaProxy{{"X-Forwarded-For", "203.0.113.7"}};
    for (int i = 0; i < 21; ++i) {
        EXPECT_EQ(errorOf(signIn("127.0.0.9", "u" + std::to_string(i) + "@example.com", "123456", viaProxy)),
                  "INVALID_LOGIN_CREDENTIALS");
    }
    struct Row {
        const char *peer;
        std::map<std::string, std::string> headers;
        bool refused;
    };
    for (const auto &row : std::vector<Row>{
             {"127.0.0.9", viaProxy, true},
             {"127.0.0.9", {{"X-Forwarded-For", "198.51.100.1, 198.51.100.2, 203.0.113.7"}}, true},
             {"127.0.0.9", {{"X-Forwarded-For", "203.0.113.8"}}, false},
             {"127.0.0.9", {{"X-Forwarded-For", "203.0.113.7, 203.0.113.9"}}, false},
             {"127.0.0.1", viaProxy, false},
         }) {
        const auto reply = signIn(row.peer, "ada@example.com", "secret1", row.headers);
        EXPECT_EQ(errorOf(reply) == "TOO_MANY_ATTEMPTS_TRY_LATER", row.refused)
            << row.peer << " " << row.headers.begin()->second << ": " << reply.body;
    }
}

// One account signing in with its own password over and over at once, from one address or from
// several: another address's sign-in is taken, and answered in its turn ahead of theirs.
TEST_F(CloudLockOut, ClientsFillingTheHashingQueueLeaveEveryOtherAddressItsTurn) {
    start();
    signUp("ada@example.com", "secret1");
    const auto request = signInRequest("ada@example.com", "secret1");
    struct Flood {
        int addresses;
        int connectionsEach;  // 8 of each are taken, and 64 in all
        std::size_t stillWaiting;  // of theirs at least, when the other's answer comes
    };
    int round = 0;
    for (const auto flood : {Flood{1, 100, 1}, Flood{8, 13, 32}}) {
        SCOPED_TRACE(std::to_string(flood.addresses) + " addresses");
        ++round;
        std::vector<std::unique_ptr<RawConnection>> connections;
        for (int a = 0; a < flood.addresses; ++a) {
            const auto source = "127.0.5." + std::to_string(10 * round + a);
            for (int i = 0; i < flood.connectionsEach; ++i)
                connections.push_back(
                    std::make_unique<RawConnection>(m_port, RawConnection::Options{.tls = true, .sourceAddress = source}));
        }
        for (auto &connection : connections) connection->send(request);
        std::vector<bool> answered(connections.size());
        const auto collect = [&](std::chrono::milliseconds wait) {
            bool refused = false;
            for (std::size_t i = 0; i < connections.size(); ++i) {
                if (const auto answer = connections[i]->receiveSome(65536, wait)) {
                    answered[i] = true;
                    refused = refused || answer->find("Too many sign-ins at once") != std::string::npos;
                }
            }
            return refused;
        };
        // Once one of them is refused, the cloud holds as many of them as it takes.
        bool refused = false;
        for (const auto until = Clock::now() + 20s; !refused && Clock::now() < until;) refused = collect(1ms);
        ASSERT_TRUE(refused) << "the flood was never refused";
        const auto other = signIn("127.0.5.200", "ada@example.com", "secret1");
        EXPECT_EQ(other.status, 200) << other.body;
        collect(0ms);
        EXPECT_GE(std::size_t(std::count(answered.begin(), answered.end(), false)), flood.stillWaiting);
    }
}

TEST_F(CloudLockOut, ThrowAwayAccountsGuessingPairCodesLockNoOtherAccountOut) {
    start();
    const auto code = registerPairCode("ada", randomHost());
    // Eleven accounts, each from a client of its own, each guessing five times: past the overall
    // allowance, the last of them are held back.
    int wrong = 0;
    for (int account = 0; account < 11; ++account) {
        const auto uid = "guesser-" + std::to_string(account);
        const auto host = randomHost();
        for (int i = 0; i < 5; ++i) {
            const auto status =
                guess("127.0.6." + std::to_string(account + 1), uid, host, "GUESS00" + std::to_string(i)).status;
            EXPECT_TRUE(status == 404 || status == 429) << status;
            wrong += status == 404;
        }
    }
    ASSERT_GT(wrong, 50);
    const auto guesser = guess("127.0.6.1", "guesser-0", randomHost(), code);
    EXPECT_EQ(guesser.status, 429) << "a guessing account waits for the overall lock";
    EXPECT_GE(std::atoi(guesser.headers.count("retry-after") ? guesser.headers.at("retry-after").c_str() : "0"), 1);
    const auto other = guess("127.0.6.100", "bob", randomHost(), code);
    EXPECT_EQ(other.status, 200) << other.body;
}

TEST_F(CloudLockOut, OneClientGuessingPairCodesWithManyAccountsIsLockedOutAlone) {
    start();
    const auto code = registerPairCode("ada", randomHost());
    for (int account = 0; account < 21; ++account)
        EXPECT_EQ(guess("127.0.7.1", "guesser-" + std::to_string(account), randomHost(), "GUESS000").status, 404);
    const auto same = guess("127.0.7.1", "bob", randomHost(), code);
    EXPECT_EQ(same.status, 429);
    EXPECT_TRUE(same.headers.count("retry-after"));
    EXPECT_EQ(guess("127.0.7.2", "carol", randomHost(), code).status, 200);
}

// One address holding all the connections it may (128 by default) is refused the next one; another
// address is served as before.
TEST_F(CloudLockOut, ConnectionsOfOneAddressAreBoundedAndKeepNoOtherAddressOut) {
    start();
    constexpr int kBound = 128;
    const std::string request = "GET /identity/v1/jwks.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    std::vector<std::unique_ptr<RawConnection>> held;
    for (int i = 0; i < kBound; ++i) {
        held.push_back(
            std::make_unique<RawConnection>(m_port, RawConnection::Options{.tls = true, .sourceAddress = "127.0.9.1"}));
        held.back()->send(request);  // under way, so that none of them may be closed to make room
    }
    EXPECT_THROW(RawConnection(m_port, RawConnection::Options{.tls = true, .sourceAddress = "127.0.9.1"}),
                 std::runtime_error)
        << "one past the address's bound is closed before its handshake";
    EXPECT_EQ(call("127.0.9.2", "GET", "/identity/v1/jwks.json").status, 200) << "another address";
    held.back()->send("\r\n");
    EXPECT_TRUE(answerOn(*held.back(), 10s).starts_with("HTTP/1.1 200 ")) << "the connection at the bound is served";
}

TEST_F(CloudLockOut, TheOutboxIsOffUnlessAskedFor) {
    start();
    EXPECT_EQ(call("127.0.0.1", "GET", "/identity/outbox").status, 404);
}

TEST_F(CloudLockOut, TheOutboxIsOnlyForLoopbackPeersThatCameThroughNoProxy) {
    start({"--serve-outbox", "--trusted-proxy", "127.0.0.9"});
    struct Row {
        const char *peer;
        std::map<std::string, std::string> headers;
        int status;
    };
    for (const auto &row : std::vector<Row>{
             {"127.0.0.1", {}, 200},
             {"127.0.0.1", {{"X-Forwarded-For", "203.0.113.7"}}, 404},
             {"127.0.0.1", {{"Forwarded", "for=203.0.113.7"}}, 404},
             {"127.0.0.1", {{"X-Tolvan-Remote-Forwarded", "1"}}, 404},
             {"127.0.0.9", {}, 404},
         }) {
        EXPECT_EQ(call(row.peer, "GET", "/identity/outbox", row.headers).status, row.status)
            << row.peer << (row.headers.empty() ? "" : " " + row.headers.begin()->first);
    }
}

}  // namespace
}  // namespace tolvan::cloud

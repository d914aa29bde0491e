/*
 * Checks the client call by call against scripted loopback servers. A test queues a reply, starts
 * an operation and runs it to its end, then looks at the returned record, the error, or the
 * request the server captured. Calls begin running when they are made, not when they are awaited,
 * so the reply is queued first. Servers and HTTP client share one manual clock, which lets the
 * time-out and cancellation tests decide exactly how much time passes.
 */
#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "controlplane/ControlPlaneClient.h"
#include "http/HttpError.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>

namespace tolvan::protocol {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using async::runUntil;
using http::CapturedRequest;
using http::ScriptedResponse;
using Case = ControlPlaneClientError::Case;

// Both IDs are in lower case here, while the expected paths and bodies below have capitals: the
// client must send IDs in upper case.
const Uuid kHost = *Uuid::parse("0f8e2c1a-9b3d-4e5f-a6b7-c8d9e0f1a2b3");
const Uuid kOther = *Uuid::parse("aaaabbbb-cccc-dddd-eeee-ffff00001111");
// The IDs are kOther and kHost in capitals, so reading them must ignore case. The media URL has
// its own host, path and query, so that any part of it surviving the rewrite would show.
constexpr char kSessionBody[] =
    R"({"sessionId":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111","liveKitURL":"wss://sent.by.service/rtc?x=1",)"
    R"("accessToken":"jwt","clientDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","sessionCredential":"sc"})";

// Gives none for text that does not parse. Callers unwrap it with value(), so a mistyped URL ends
// the test with an exception.
std::optional<Url> url(const std::string &text) {
    return Url::parse(text);
}

// Loopback servers (plain and TLS with a test CA), an HTTP client that trusts that CA and a token
// provider that counts its calls.
class ControlPlaneClientTest : public testing::Test {
protected:
    // The servers and the HTTP client are built from the clock and the CA, so these two must be
    // declared first.
    async::ManualClock clock;
    http::TestCertificateAuthority ca;
    http::HttpTestServer server{clock};
    http::HttpTestServer tlsServer{clock, ca};
    std::shared_ptr<http::NetworkHttpClient> session =
        std::make_shared<http::NetworkHttpClient>(clock, QList<QSslCertificate>{ca.certificate()});
    // Set to 0 before a call to show that the provider was asked once, or not at all when the call
    // is refused early.
    int tokenCalls = 0;
    std::string token = "account-token";

    AccountTokenProvider provider() {
        // Refers to the fixture and so reads `token` when a call asks for it. The count rises
        // before the token is handed over.
        return [this](std::stop_token) -> QCoro::Task<std::string> {
            ++tokenCalls;
            co_return std::string(token);  // QCoro would move from the member
        };
    }
    // With no `media` the client falls back to the base URL for session addresses; `withProvider`
    // false makes a client that has no account token to send.
    ControlPlaneClient client(const std::string &base, std::optional<std::string> media = std::nullopt,
                              bool withProvider = true) {
        return ControlPlaneClient(url(base).value(), media ? std::optional(url(*media).value()) : std::nullopt, session,
                                  withProvider ? std::optional(provider()) : std::nullopt);
    }
    ControlPlaneClient local() { return client(server.baseUrl().toStdString()); }
};

// Runs a call that must fail with the client's own error type and returns that error; other
// exceptions pass through. The value returned after an unexpected success is a case that some
// callers expect, so it is the recorded failure that makes such a test fail.
template <class T>
ControlPlaneClientError clientError(QCoro::Task<T> task) {
    try {
        runTask(std::move(task));
    } catch (const ControlPlaneClientError &e) {
        return e;
    }
    ADD_FAILURE() << "the call did not fail with ControlPlaneClientError";
    return ControlPlaneClientError::invalidResponse();
}

TEST_F(ControlPlaneClientTest, TransportRuleReadsSchemeAndHostAsWritten) {
    const std::string port = std::to_string(server.port());
    const std::string tlsPort = std::to_string(tlsServer.port());
    struct Row {
        std::string base;
        bool allowed;
    };
    const Row cases[] = {
        {"http://127.0.0.1:" + port, true},
        {"http://[::1]:" + port, true},
        {"https://127.0.0.1:" + tlsPort, true},
        {"https://localhost:" + tlsPort, true},
        {"http://localhost:" + port, false},
        {"http://127.0.0.2:" + port, false},
        {"http://127.000.000.001:" + port, false},
        {"HTTP://127.0.0.1:" + port, false},
        {"Https://127.0.0.1:" + tlsPort, false},
        {"http:///tolvan", false},
        {"ws://127.0.0.1:" + port, false},
        {"http://[::ffff:127.0.0.1]:" + port, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base);
        // Counts both servers together, so the check need not know which one a row addresses.
        const auto before = server.requests().size() + tlsServer.requests().size();
        tokenCalls = 0;
        // Both servers get a reply for each row. The replies are all alike, so one left over from
        // a row that did not use it cannot change a later result.
        server.enqueue(ScriptedResponse::json(200, "{}"));
        tlsServer.enqueue(ScriptedResponse::json(200, "{}"));
        // The client is a temporary that is gone after this statement; the running call keeps the
        // shared fields alive by itself.
        auto call = client(c.base).bindDevice({}, "cred");
        if (c.allowed) {
            EXPECT_NO_THROW(runTask(std::move(call)));
            EXPECT_EQ(server.requests().size() + tlsServer.requests().size(), before + 1);
            EXPECT_EQ(tokenCalls, 1);
        } else {
            // The refusal must come before the provider is asked and before anything is sent, so
            // no account token is fetched for an address that may not receive it.
            EXPECT_EQ(clientError(std::move(call)).errorCase(), Case::invalidConfiguration);
            EXPECT_EQ(server.requests().size() + tlsServer.requests().size(), before);
            EXPECT_EQ(tokenCalls, 0);
        }
    }
}

// The joined path has one slash at the seam whether or not the base ends with one: "/cp" gains a
// slash, "/cp/v1/" keeps its own, and an empty base path gives the same target as "/".
TEST_F(ControlPlaneClientTest, PathGoesAfterTheBasePathWithOneSlash) {
    const std::string base = server.baseUrl().toStdString();
    for (const auto &[prefix, target] :
         std::vector<std::pair<std::string, std::string>>{{"", "/tolvan-remote/devices/bind"},
                                                          {"/", "/tolvan-remote/devices/bind"},
                                                          {"/cp", "/cp/tolvan-remote/devices/bind"},
                                                          {"/cp/v1/", "/cp/v1/tolvan-remote/devices/bind"}}) {
        server.enqueue(ScriptedResponse::json(200, "{}"));
        runTask(client(base + prefix).bindDevice({}, "c"));
        EXPECT_EQ(server.requests().back().target, QByteArray::fromStdString(target)) << prefix;
    }
}

// One call and the request it must produce. None in `body` means an empty body without
// Content-Type; none in `authorization` or `extraHeader` means the header must be absent, which is
// not the same as empty.
struct Operation {
    const char *name;
    std::function<QCoro::Task<>(const ControlPlaneClient &)> call;
    QByteArray method;
    QByteArray target;
    std::optional<std::string> body;  // JSON, compared as values
    std::optional<QByteArray> authorization;
    std::optional<std::pair<QByteArray, QByteArray>> extraHeader;
    QByteArray reply;
};

// Drops the result so that calls with different response records fit the one signature in the
// table. The task is taken by value and lives in this coroutine until it ends; its errors still
// reach the caller.
template <class T>
QCoro::Task<> discard(QCoro::Task<T> task) {
    co_await std::move(task);
}

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const std::vector<Operation> &operations() {
    // Some rows hold edge cases. A cursor of INT64_MIN goes into the path unclamped, as
    // -9223372036854775808. An empty credential still sends Authorization, which arrives as a bare
    // "Bearer". The two session requests share a path: one authorises with the device credential,
    // the other puts its grant into the body and sends no Authorization. The recovery key travels
    // in a header and not in a body.
    static const std::vector<Operation> table = {
        {"bindDevice", [](auto &c) { return c.bindDevice({}, "inst"); }, "POST", "/tolvan-remote/devices/bind",
         std::nullopt, "Bearer inst", std::nullopt, "{}"},
        {"enrollHost", [](auto &c) { return discard(c.enrollHost({}, "Büro-Mac")); }, "POST",
         "/tolvan-remote/hosts/enroll", R"({"displayName":"Büro-Mac"})", std::nullopt, std::nullopt,
         R"({"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","credential":"hc"})"},
        {"recoverHostInstallation", [](auto &c) { return discard(c.recoverHostInstallation({}, "rk-1")); }, "POST",
         "/tolvan-remote/hosts/recover-installation", std::nullopt, std::nullopt,
         std::pair<QByteArray, QByteArray>{"X-Host-Recovery-Key", "rk-1"},
         R"({"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","credential":"hc"})"},
        {"hostTransfer", [](auto &c) { return discard(c.hostTransfer({}, kHost, "hc")); }, "GET",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/transfer", std::nullopt, "Bearer hc", std::nullopt,
         R"({"status":"pending","previousOwnerId":"u1"})"},
        {"transferHost", [](auto &c) { return discard(c.transferHost({}, kHost, "hc")); }, "POST",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/transfer", std::nullopt, "Bearer hc", std::nullopt,
         R"({"status":"transferred","previousOwnerId":"u1"})"},
        {"enrollClient", [](auto &c) { return discard(c.enrollClient({}, "Mac")); }, "POST",
         "/tolvan-remote/clients/enroll", R"({"displayName":"Mac"})", std::nullopt, std::nullopt,
         R"({"clientDeviceId":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111","credential":"cc"})"},
        {"requestSession", [](auto &c) { return discard(c.requestSession({}, kHost, "cc")); }, "POST",
         "/tolvan-remote/sessions", R"({"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3"})", "Bearer cc",
         std::nullopt, kSessionBody},
        {"requestPairedSession", [](auto &c) { return discard(c.requestPairedSession({}, kHost, "grant")); }, "POST",
         "/tolvan-remote/sessions", R"({"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","pairGrant":"grant"})",
         std::nullopt, std::nullopt, kSessionBody},
        {"hostStatusClaiming", [](auto &c) { return discard(c.hostStatus({}, kHost, "hc", true)); }, "GET",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/status", std::nullopt, "Bearer hc",
         std::pair<QByteArray, QByteArray>{"X-Claim-Pending-Session", "true"}, "{}"},
        {"hostStatusNotClaiming", [](auto &c) { return discard(c.hostStatus({}, kHost, "hc", false)); }, "GET",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/status", std::nullopt, "Bearer hc",
         std::pair<QByteArray, QByteArray>{"X-Claim-Pending-Session", "false"}, "{}"},
        {"connectionHistoryFirstPage", [](auto &c) { return discard(c.connectionHistory({}, kHost, "hc", 0)); }, "GET",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/connection-history/0", std::nullopt, "Bearer hc",
         std::nullopt, R"({"sessions":[]})"},
        {"connectionHistoryNegativeCursor",
         [](auto &c) { return discard(c.connectionHistory({}, kHost, "hc", INT64_MIN)); }, "GET",
         "/tolvan-remote/hosts/0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3/connection-history/-9223372036854775808",
         std::nullopt, "Bearer hc", std::nullopt, R"({"sessions":[],"nextCursor":7})"},
        {"updateLiveKitRoute",
         [](auto &c) { return discard(c.updateLiveKitRoute({}, kHost, "hc", "203.0.113.7", "192.168.1.4")); }, "POST",
         "/tolvan-remote/internal/livekit/route",
         R"({"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","publicIPv4":"203.0.113.7","privateIPv4":"192.168.1.4"})",
         "Bearer hc", std::nullopt, R"({"restarted":true})"},
        {"onlineHostsWithoutCredential", [](auto &c) { return discard(c.onlineHosts({}, std::nullopt)); }, "GET",
         "/tolvan-remote/hosts", std::nullopt, std::nullopt, std::nullopt, R"({"hosts":[]})"},
        {"onlineHostsWithCredential", [](auto &c) { return discard(c.onlineHosts({}, "cc")); }, "GET",
         "/tolvan-remote/hosts", std::nullopt, "Bearer cc", std::nullopt, R"({"hosts":[]})"},
        {"requestMacPair", [](auto &c) { return c.requestMacPair({}, "123456", "hc"); }, "POST",
         "/tolvan-remote/mac-pairs", R"({"code":"123456"})", "Bearer hc", std::nullopt, R"({"status":"ok"})"},
        {"acceptMacPair", [](auto &c) { return c.acceptMacPair({}, kOther, "hc"); }, "POST",
         "/tolvan-remote/mac-pairs/AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111/accept", std::nullopt, "Bearer hc",
         std::nullopt, "{}"},
        {"removeMacPair", [](auto &c) { return c.removeMacPair({}, kOther, "hc"); }, "DELETE",
         "/tolvan-remote/mac-pairs/AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111", std::nullopt, "Bearer hc", std::nullopt,
         "{}"},
        {"endSessionWithEmptyCredential", [](auto &c) { return discard(c.endSession({}, kOther, "")); }, "DELETE",
         "/tolvan-remote/sessions/AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111", std::nullopt, "Bearer", std::nullopt,
         R"({"sessionId":"AAAABBBB-CCCC-DDDD-EEEE-FFFF00001111","state":"ended"})"},
    };
    return table;
}

TEST_F(ControlPlaneClientTest, EachOperationSendsItsMethodPathBodyAndHeaders) {
    // One client serves all rows, so a header or token kept from an earlier call would show up in
    // a later row.
    const ControlPlaneClient c = local();
    for (const auto &op : operations()) {
        SCOPED_TRACE(op.name);
        server.enqueue(ScriptedResponse::json(200, op.reply));
        tokenCalls = 0;
        EXPECT_NO_THROW(runTask(op.call(c)));
        // The client is the same for all rows, yet each call asks the provider once: the token is
        // fetched anew and not cached.
        EXPECT_EQ(tokenCalls, 1);
        const CapturedRequest &seen = server.requests().back();
        EXPECT_EQ(seen.method, op.method);
        EXPECT_EQ(seen.target, op.target);
        EXPECT_EQ(seen.header("Accept"), "application/json");
        EXPECT_EQ(seen.header("X-Account-Token"), "account-token");
        // Both sides are optionals, so a row with none demands that the header is missing.
        EXPECT_EQ(seen.header("Authorization"), op.authorization);
        if (op.body) {
            EXPECT_EQ(parseJson(seen.body.toStdString()), parseJson(*op.body));
            EXPECT_EQ(seen.header("Content-Type"), "application/json");
        } else {
            EXPECT_TRUE(seen.body.isEmpty());
            EXPECT_FALSE(seen.hasHeader("Content-Type"));
        }
        // Both headers are checked on each row, not just where they belong. For bindDevice neither
        // may appear; for hostStatus the claim header must be there, with "false" sent explicitly,
        // and the recovery key must not.
        for (const QByteArray name : {"X-Claim-Pending-Session", "X-Host-Recovery-Key"}) {
            const bool expected = op.extraHeader && op.extraHeader->first == name;
            EXPECT_EQ(seen.header(name), expected ? std::optional(op.extraHeader->second) : std::nullopt)
                << name.data();
        }
    }
}

TEST_F(ControlPlaneClientTest, WithoutAProviderNoAccountTokenIsSentAndAnEmptyTokenIsSentEmpty) {
    server.enqueue(ScriptedResponse::json(200, "{}"));
    runTask(client(server.baseUrl().toStdString(), std::nullopt, false).bindDevice({}, "c"));
    EXPECT_FALSE(server.requests().back().hasHeader("X-Account-Token"));

    // An empty token is still a token: the header must go out with an empty value and not be left
    // out.
    token.clear();
    server.enqueue(ScriptedResponse::json(200, "{}"));
    runTask(local().bindDevice({}, "c"));
    // A missing header would give none, which differs from an empty string, so this also checks
    // that the header is present.
    EXPECT_EQ(server.requests().back().header("X-Account-Token"), "");
}

// One provider throws the client's own error type and the other a foreign one, to show that
// neither is wrapped or replaced.
TEST_F(ControlPlaneClientTest, AFailingProviderEndsTheCallWithItsOwnErrorBeforeSending) {
    const ControlPlaneClient failing(url(server.baseUrl().toStdString()).value(), std::nullopt, session,
                                     [](std::stop_token) -> QCoro::Task<std::string> {
                                         throw ControlPlaneClientError::invalidConfiguration();
                                         // Not reached, but it makes the lambda a coroutine. The
                                         // exception is then stored in the task and appears when
                                         // the task is awaited, not at the call of the provider.
                                         co_return "";
                                     });
    EXPECT_EQ(clientError(failing.onlineHosts({}, std::nullopt)).errorCase(), Case::invalidConfiguration);
    const ControlPlaneClient other(url(server.baseUrl().toStdString()).value(), std::nullopt, session,
                                   [](std::stop_token) -> QCoro::Task<std::string> {
                                       throw std::runtime_error("identity down");
                                       co_return "";
                                   });
    EXPECT_THROW(runTask(other.bindDevice({}, "c")), std::runtime_error);
    // No reply was queued either: both calls must end before a request leaves.
    EXPECT_TRUE(server.requests().empty());
}

// `statusCode` and `reason` are compared for rejected rows alone; the other rows fill them with 0
// and an empty string that nothing reads.
struct StatusCase {
    const char *name;
    int status;
    QByteArray contentType;
    QByteArray body;
    Case expected;
    std::int64_t statusCode;
    std::string reason;
};

TEST_F(ControlPlaneClientTest, StatusesAndBodiesOfACallWithoutResponseRecord) {
    // A 2xx reply must be a JSON object whose values are strings, so an empty body fails even with
    // 204. Other statuses are rejections. Their text is the body's `reason` if that is a string,
    // even an empty one; otherwise it is built from the status, so {"reason":5} with 409 gives
    // "Remote service error (409)."
    const StatusCase cases[] = {
        {"EmptyBodyWith204", 204, "application/json", "", Case::invalidResponse, 0, ""},
        {"EmptyBodyWith200", 200, "application/json", "", Case::invalidResponse, 0, ""},
        {"NonStringValue", 200, "application/json", R"({"ok":true})", Case::invalidResponse, 0, ""},
        {"ArrayBody", 200, "application/json", "[]", Case::invalidResponse, 0, ""},
        {"OwnershipConflict", 403, "application/json", R"({"reason":"Device belongs to a different account."})",
         Case::rejected, 403, "Device belongs to a different account."},
        {"HtmlFromAProxy", 502, "text/html", "<html><body>Bad Gateway</body></html>", Case::rejected, 502,
         "Remote service error (502)."},
        {"EmptyReason", 400, "application/json", R"({"reason":""})", Case::rejected, 400, ""},
        {"ReasonNotAString", 409, "application/json", R"({"reason":5})", Case::rejected, 409,
         "Remote service error (409)."},
        {"EmptyErrorBody", 500, "application/json", "", Case::rejected, 500, "Remote service error (500)."},
        {"Unauthorized", 401, "application/json", R"({"reason":"Invalid credential."})", Case::rejected, 401,
         "Invalid credential."},
        {"RedirectIsNotFollowed", 302, "text/plain", "moved", Case::rejected, 302, "Remote service error (302)."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = ScriptedResponse::text(c.status, c.contentType, c.body);
        // Every row carries both headers, though they matter for 302 and 401. The redirect target
        // is outside this server, so following it could not end in the expected 302, and the
        // challenge must not turn the 401 into anything but a plain rejection.
        scripted.headers.emplace_back("Location", "http://127.0.0.1:1/elsewhere");
        scripted.headers.emplace_back("WWW-Authenticate", "Bearer");
        server.enqueue(scripted);
        // This operation has no response record, so its reply goes through the string map reader
        // and is then dropped.
        const auto error = clientError(local().acceptMacPair({}, kOther, "hc"));
        EXPECT_EQ(error.errorCase(), c.expected);
        if (c.expected == Case::rejected) {
            EXPECT_EQ(error.statusCode(), c.statusCode);
            EXPECT_EQ(error.reason(), c.reason);
            EXPECT_EQ(error.userText(), c.reason);
        } else {
            EXPECT_EQ(error.userText(), "The remote service returned an invalid response.");
        }
    }
}

// Goes through onlineHosts, whose records hold a date, so the rule is tested on a whole reply and
// not just on the decoder.
TEST_F(ControlPlaneClientTest, ResponseDatesFollowTheServiceDateRule) {
    const auto hosts = [](const char *date) {
        return QByteArray(R"({"hosts":[{"hostDeviceId":"0F8E2C1A-9B3D-4E5F-A6B7-C8D9E0F1A2B3","displayName":"A",)"
                          R"("lastSeenAt":")") +
               date + R"("}]})";
    };
    // Whole seconds, a fraction and a numeric offset are all accepted. The first and third name
    // the same instant: 04:38:18 at +01:00 is 03:38:18 in UTC.
    for (const char *date : {"2026-12-19T03:38:18Z", "2026-12-19T03:38:18.250Z", "2026-12-19T04:38:18+01:00"}) {
        server.enqueue(ScriptedResponse::json(200, hosts(date)));
        const auto result = runTask(local().onlineHosts({}, std::nullopt));
        ASSERT_EQ(result.hosts.size(), 1u);
        EXPECT_EQ(result.hosts[0].lastSeenAt, *ServiceDate::parse(date)) << date;
    }
    // The zone is missing, then the time, then everything. One bad date makes the whole reply
    // invalid; the host is not skipped.
    for (const char *date : {"2026-12-19T03:38:18", "2026-12-19", "yesterday"}) {
        server.enqueue(ScriptedResponse::json(200, hosts(date)));
        EXPECT_EQ(clientError(local().onlineHosts({}, std::nullopt)).errorCase(), Case::invalidResponse) << date;
    }
    // Calls the decoder directly, because an operation replaces the DecodingError with
    // invalidResponse and its description would be lost.
    try {
        ControlPlaneClient::decodeServiceDate(Json("2026-12-19T03:38:18"), JsonPath().key("lastSeenAt"));
        FAIL();
    } catch (const DecodingError &e) {
        EXPECT_EQ(e.kind(), DecodingError::Kind::DataCorrupted);
        EXPECT_EQ(e.description(), "Invalid service timestamp");
    }
    // A number is refused as well and not read as seconds since an epoch.
    EXPECT_THROW(ControlPlaneClient::decodeServiceDate(Json(5), {}), DecodingError);
}

TEST_F(ControlPlaneClientTest, HttpFailuresPassThroughUnchanged) {
    // No answer within 15 s of the clock.
    server.enqueue(ScriptedResponse::hold());
    auto slow = local().hostStatus({}, kHost, "hc", true);
    // The request must have reached the server before the clock moves, because the time-out is
    // measured on that clock.
    runUntil([&] { return server.requests().size() == 1; });
    // Stops 1 ms short of kRequestTimeout, where the connection must still be open; the next step
    // of 1 ms completes the 15 s.
    clock.advance(15s - 1ms);
    EXPECT_EQ(server.closedConnections(), 0);
    clock.advance(1ms);
    try {
        runTask(std::move(slow));
        FAIL() << "no time-out";
    } catch (const http::HttpError &e) {
        EXPECT_EQ(e.kind(), http::HttpError::Kind::TimedOut);
    }

    // Listening on a port and closing it again yields a number on which nothing listens, so the
    // connection is refused at once and no clock needs to move.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const auto refusedBase = "http://127.0.0.1:" + std::to_string(closed.serverPort());
    closed.close();
    try {
        runTask(client(refusedBase).bindDevice({}, "c"));
        FAIL() << "connected to a closed port";
    } catch (const http::HttpError &e) {
        EXPECT_EQ(e.kind(), http::HttpError::Kind::CannotConnect);
    }
}

TEST_F(ControlPlaneClientTest, CancellingDuringASlowResponseClosesTheServerSocketPromptly) {
    // The reply is due after 10 s of a clock that this test does not advance, so the call can end
    // through the stop request alone.
    server.enqueue(ScriptedResponse::json(200, kSessionBody).after(10s));
    std::stop_source stop;
    auto call = local().requestSession(stop.get_token(), kHost, "cc");
    // Waits for the request to arrive, so that the stop falls into the wait for the response and
    // not before the sending.
    runUntil([&] { return server.requests().size() == 1; });
    stop.request_stop();
    EXPECT_THROW(runTask(std::move(call)), async::Cancelled);
    // The server notices the closed socket a little later than the client gives up, so this is
    // waited for and not checked at once.
    runUntil([&] { return server.closedConnections() == 1; });
    // Shows that neither the delayed reply nor the time-out ended the call.
    EXPECT_EQ(clock.elapsed(), 0s);
}

TEST_F(ControlPlaneClientTest, SessionCallsRewriteTheMediaUrl) {
    const std::string plain = server.baseUrl().toStdString();
    const std::string plainPort = std::to_string(server.port());
    const std::string tls = tlsServer.baseUrl().toStdString();
    const std::string tlsPort = std::to_string(tlsServer.port());
    struct Row {
        std::string base;
        std::optional<std::string> media;
        std::optional<std::string> expected;  // none: invalidConfiguration
    };
    const Row cases[] = {
        {plain, std::nullopt, "ws://127.0.0.1:" + plainPort},
        {"http://[::1]:" + plainPort + "/cp?x=1#f", std::nullopt, "ws://[::1]:" + plainPort},
        {tls + "/prefix/", std::nullopt, "wss://127.0.0.1:" + tlsPort},
        {plain, "ws://127.0.0.1:57880", "ws://127.0.0.1:57880"},
        {tls, "ws://127.0.0.1:57880/rtc", "ws://127.0.0.1:57880"},
        {plain, "WSS://media.example:7443/rtc?t=1#x", "WSS://media.example:7443"},
        {plain, "HTTPS://user:pw@media.example:9/x", "wss://user:pw@media.example:9"},
        {plain, "http://media.example", "ws://media.example"},
        {plain, "ftp://media.example:21", std::nullopt},
        {plain, "media.example:7880", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.base + " | " + c.media.value_or("-"));
        const ControlPlaneClient cp = client(c.base, c.media);
        // The base URL decides which server gets the request. The media URL is just text in the
        // result and is not connected to, so its host need not exist.
        auto &target = c.base.starts_with("https") ? tlsServer : server;
        // Both ways of asking for a session must give the same address, so each row runs through
        // the two of them.
        for (const bool paired : {false, true}) {
            target.enqueue(ScriptedResponse::json(200, kSessionBody));
            auto call = paired ? cp.requestPairedSession({}, kHost, "grant") : cp.requestSession({}, kHost, "cc");
            if (!c.expected) {
                // The base URL is valid in these rows, so the error comes from the media URL,
                // although it is the same case that a refused base gives.
                EXPECT_EQ(clientError(std::move(call)).errorCase(), Case::invalidConfiguration);
                continue;
            }
            const SessionConnection s = runTask(std::move(call));
            EXPECT_EQ(s.liveKitURL, *c.expected);
            EXPECT_EQ(s.sessionId, kOther);
            EXPECT_EQ(s.accessToken, "jwt");
            EXPECT_EQ(s.clientDeviceId, kHost);
            // The reply has no such field, so it must stay none and not turn into an empty string.
            EXPECT_EQ(s.clientDisplayName, std::nullopt);
            EXPECT_EQ(s.sessionCredential, "sc");
        }
    }
}

}  // namespace
}  // namespace tolvan::protocol

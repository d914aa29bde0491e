/*
 * Tests NetworkHttpClient against a real HttpTestServer on the loopback addresses, with time under
 * the control of a ManualClock. Most tests script a response, run send() to its end and compare
 * both the result and what the server captured. The time-out and cancellation tests instead keep
 * the task, wait with runUntil() until the request has reached the server, and only then advance
 * the clock or request the stop.
 */
#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/HttpError.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QTcpServer>

#include <gtest/gtest.h>

namespace tolvan::http {
namespace {

using namespace std::chrono_literals;
using async::runTask;
using async::runUntil;

HttpRequest request(QByteArray method, QString url, std::optional<QByteArray> body = std::nullopt) {
    HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.body = std::move(body);
    return r;
}

// The server and the client are given a reference to the clock, so it is declared first and
// destroyed last.
class NetworkHttpClientTest : public testing::Test {
protected:
    async::ManualClock clock;
    HttpTestServer server{clock};
    NetworkHttpClient client{clock};
};

TEST_F(NetworkHttpClientTest, SendsEveryMethodWithItsBodyToBothLoopbackAddresses) {
    struct Case {
        QByteArray method;
        std::optional<QByteArray> body;
        bool ipv6;
    };
    // Covers methods with and without a body, DELETE both ways, and a PUT whose body is present
    // but empty.
    const Case cases[] = {
        {"GET", std::nullopt, false},     {"POST", QByteArray(R"({"a":1})"), false},
        {"PATCH", QByteArray("p"), true}, {"DELETE", QByteArray("gone"), false},
        {"DELETE", std::nullopt, true},   {"PUT", QByteArray(""), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.method.toStdString());
        server.enqueue(ScriptedResponse::json(200, "{}"));
        const auto response = runTask(client.send(request(c.method, server.baseUrl(c.ipv6) + "/x?y=1", c.body), {}));
        EXPECT_EQ(response.status, 200);
        const CapturedRequest &seen = server.requests().back();
        EXPECT_EQ(seen.method, c.method);
        EXPECT_EQ(seen.target, "/x?y=1");
        // On the server an absent body and an empty one look the same, hence the value_or().
        EXPECT_EQ(seen.body, c.body.value_or(""));
        EXPECT_EQ(seen.localAddress,
                  c.ipv6 ? QHostAddress(QHostAddress::LocalHostIPv6) : QHostAddress(QHostAddress::LocalHost));
    }
}

TEST_F(NetworkHttpClientTest, HeadersAreSetInOrderAndTheLastOfANameWins) {
    auto r = request("GET", server.baseUrl());
    // The names differ in case on purpose: "X-Extra" and "x-extra" must count as one header.
    r.headers = {{"X-Extra", "first"}, {"Accept", "text/plain"}, {"x-extra", "second"}, {"Accept", "application/json"}};
    runTask(client.send(r, {}));
    const CapturedRequest &seen = server.requests().back();
    int extras = 0;
    // Counts the raw list, because header() would return the last value even if both had been
    // sent.
    for (const auto &[name, value] : seen.headers) extras += name.compare("X-Extra", Qt::CaseInsensitive) == 0;
    EXPECT_EQ(extras, 1);
    EXPECT_EQ(seen.header("X-Extra"), "second");
    EXPECT_EQ(seen.header("Accept"), "application/json");
}

TEST_F(NetworkHttpClientTest, EveryStatusIsAResponseAndRedirectsAreNotFollowed) {
    for (const int status : {200, 204, 302, 400, 403, 404, 409, 500, 502, 503}) {
        auto scripted = ScriptedResponse::text(status, "text/html", status == 204 ? "" : "<html>x</html>");
        // Every status carries a Location, so a followed redirect would show up as a second
        // request in the count below.
        scripted.headers.emplace_back("Location", (server.baseUrl() + "/elsewhere").toUtf8());
        scripted.headers.emplace_back("X-Reply", "yes");
        server.enqueue(scripted);
        const auto before = server.requests().size();
        const auto response = runTask(client.send(request("POST", server.baseUrl() + "/here", "b"), {}));
        EXPECT_EQ(response.status, status);
        EXPECT_EQ(response.header("x-reply"), "yes");
        EXPECT_EQ(response.body, status == 204 ? "" : "<html>x</html>");
        EXPECT_EQ(server.requests().size(), before + 1) << status;
    }
}

// Runs the task and returns the kind of its HttpError. Any other exception passes through to the
// test; a success is recorded as a failure, and the value returned then only satisfies the
// signature.
HttpError::Kind failureOf(QCoro::Task<HttpResponse> task) {
    try {
        runTask(std::move(task));
    } catch (const HttpError &e) {
        return e.kind();
    }
    ADD_FAILURE() << "the request did not fail";
    return HttpError::Kind::Other;
}

TEST_F(NetworkHttpClientTest, ARefusedConnectionCannotConnect) {
    // Listening for a moment yields a port number that was free; after close() nobody accepts on
    // it.
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString url = QString("http://127.0.0.1:%1/").arg(closed.serverPort());
    closed.close();
    EXPECT_EQ(failureOf(client.send(request("GET", url), {})), HttpError::Kind::CannotConnect);
}

TEST_F(NetworkHttpClientTest, AClosedConnectionWithoutAnswerIsConnectionLost) {
    // A handler closes on every request, while a queued response would cover just one; if Qt sent
    // the request again, it would otherwise get the default 404.
    server.setHandler([](const CapturedRequest &) { return ScriptedResponse::close(); });
    EXPECT_EQ(failureOf(client.send(request("POST", server.baseUrl(), "x"), {})), HttpError::Kind::ConnectionLost);
}

TEST_F(NetworkHttpClientTest, TheTimeOutCoversTheWholeExchangeOnTheClock) {
    server.enqueue(ScriptedResponse::hold());
    auto r = request("GET", server.baseUrl());
    r.timeout = 15s;
    auto task = client.send(r, {});
    // The task runs up to its wait as soon as send() is called, so the time limit is already set
    // when the clock moves.
    runUntil([&] { return server.requests().size() == 1; });
    // Stops at 14.999 s, one step short of the limit, where the connection must still be open; the
    // next millisecond reaches 15 s.
    clock.advance(15s - 1ms);
    EXPECT_EQ(server.closedConnections(), 0);
    clock.advance(1ms);
    EXPECT_EQ(failureOf(std::move(task)), HttpError::Kind::TimedOut);

    // A response that comes in time is not cut off by the time-out.
    server.enqueue(ScriptedResponse::json(200, "{}").after(10s));
    auto slow = client.send(r, {});
    runUntil([&] { return server.requests().size() == 2; });
    clock.advance(10s);
    EXPECT_EQ(runTask(std::move(slow)).status, 200);
}

TEST_F(NetworkHttpClientTest, CancellingDuringASlowResponseClosesTheServerSocket) {
    // The clock is not advanced in this test, so the delayed answer cannot arrive and only the
    // stop request can end the wait.
    server.enqueue(ScriptedResponse::json(200, "{}").after(1h));
    std::stop_source stop;
    auto task = client.send(request("GET", server.baseUrl()), stop.get_token());
    runUntil([&] { return server.requests().size() == 1; });
    stop.request_stop();
    EXPECT_THROW(runTask(std::move(task)), async::Cancelled);
    // The client's abort must reach the server as a closed socket, which takes some turns of the
    // event loop but no clock time.
    runUntil([&] { return server.closedConnections() == 1; });  // without any time passing
    EXPECT_EQ(clock.elapsed(), 0s);
}

TEST(NetworkHttpClientTls, TrustsTheExtraCaAndRefusesAnUnknownOne) {
    async::ManualClock clock;
    const TestCertificateAuthority ca;
    HttpTestServer server(clock, ca);
    NetworkHttpClient trusting(clock, {ca.certificate()});
    // The same certificate has to hold for both addresses, as the host in the URL is checked
    // against it.
    for (const bool ipv6 : {false, true}) {
        server.enqueue(ScriptedResponse::json(201, R"({"ok":true})"));
        const auto response = runTask(trusting.send(request("POST", server.baseUrl(ipv6) + "/s", "{}"), {}));
        EXPECT_EQ(response.status, 201);
        EXPECT_EQ(response.body, R"({"ok":true})");
    }
    // Without the extra CA the handshake fails before any HTTP is exchanged, so no response is
    // queued.
    NetworkHttpClient systemOnly(clock);
    EXPECT_EQ(failureOf(systemOnly.send(request("GET", server.baseUrl()), {})), HttpError::Kind::Tls);
}

}  // namespace
}  // namespace tolvan::http

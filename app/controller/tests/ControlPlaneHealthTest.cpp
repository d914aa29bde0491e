// The health probe of a host's control plane against loopback servers, on virtual time.
#include "controller/ControlPlaneHealth.h"

#include "async/Cancelled.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "http/NetworkHttpClient.h"
#include "http/testing/HttpTestServer.h"
#include "http/testing/TestCertificateAuthority.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::controller {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;

// A task that runs on its own; its result once it is done.
class Probe {
public:
    explicit Probe(QCoro::Task<bool> task) { m_task = watch(std::move(task), m_result); }
    bool done() const { return m_result->has_value(); }
    bool healthy() const { return m_result->value(); }

private:
    static QCoro::Task<> watch(QCoro::Task<bool> task, std::shared_ptr<std::optional<bool>> result) {
        *result = co_await std::move(task);
    }
    std::shared_ptr<std::optional<bool>> m_result = std::make_shared<std::optional<bool>>();
    QCoro::Task<> m_task;
};

struct ProbeCase {
    const char *name;
    ScriptedResponse answer;
    std::chrono::milliseconds waited;  // virtual time until the probe is over
    bool healthy;
};
void PrintTo(const ProbeCase &c, std::ostream *os) { *os << c.name; }

class ProbeServer : public testing::Test {
protected:
    async::ManualClock clock;
    http::TestCertificateAuthority ca;
    http::HttpTestServer server{clock, ca};
    http::NetworkHttpClient client{clock, {ca.certificate()}};

    protocol::Url base(const std::string &path = {}) const {
        return *protocol::Url::parse(server.baseUrl().toStdString() + path);
    }
};

class HealthProbe : public ProbeServer, public testing::WithParamInterface<ProbeCase> {};

TEST_P(HealthProbe, IsHealthyOnlyForStatus200InTime) {
    server.enqueue(GetParam().answer);
    Probe probe(isControlPlaneHealthy({}, client, base()));
    async::runUntil([&] { return server.requests().size() == 1; });
    if (GetParam().waited > 0ms) {
        clock.advance(GetParam().waited - 1ms);
        QCoreApplication::processEvents();
        EXPECT_FALSE(probe.done());
        clock.advance(1ms);
    }
    async::runUntil([&] { return probe.done(); });
    EXPECT_EQ(probe.healthy(), GetParam().healthy);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, HealthProbe,
    testing::Values(ProbeCase{"Ok", ScriptedResponse::json(200, R"({"status":"ok"})"), 0ms, true},
                    ProbeCase{"OkWithAnyBody", ScriptedResponse::text(200, "text/plain", "not json"), 0ms, true},
                    ProbeCase{"NoContent", ScriptedResponse::text(204, "text/plain", ""), 0ms, false},
                    ProbeCase{"NotFound", ScriptedResponse::json(404, R"({"reason":"nope"})"), 0ms, false},
                    ProbeCase{"Unavailable", ScriptedResponse::json(503, "{}"), 0ms, false},
                    ProbeCase{"Redirected", ScriptedResponse::text(302, "text/plain", ""), 0ms, false},
                    ProbeCase{"OkJustInTime", ScriptedResponse::json(200, "{}").after(2999ms), 2999ms, true},
                    ProbeCase{"TooSlow", ScriptedResponse::json(200, "{}").after(10s), 3s, false},
                    ProbeCase{"ClosedWithoutAnswer", ScriptedResponse::close(), 0ms, false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ProbeServer, AsksBelowTheBasePathWithoutCredentials) {
    server.enqueue(ScriptedResponse::json(200, "{}"));
    server.enqueue(ScriptedResponse::json(200, "{}"));
    EXPECT_TRUE(async::runTask(isControlPlaneHealthy({}, client, base("/route"))));
    EXPECT_TRUE(async::runTask(isControlPlaneHealthy({}, client, base("/route/"))));
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto &request : server.requests()) {
        EXPECT_EQ(request.method, "GET");
        EXPECT_EQ(request.target, "/route/tolvan-remote/health");
        EXPECT_FALSE(request.hasHeader("Authorization"));
        EXPECT_FALSE(request.hasHeader("X-Account-Token"));
        EXPECT_TRUE(request.body.isEmpty());
    }
}

TEST_F(ProbeServer, AControlPlaneThatIsDownIsUnhealthy) {
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const auto port = closed.serverPort();
    closed.close();
    const auto down = *protocol::Url::parse("https://127.0.0.1:" + std::to_string(port));
    EXPECT_FALSE(async::runTask(isControlPlaneHealthy({}, client, down)));
}

TEST_F(ProbeServer, AnUntrustedCertificateIsUnhealthy) {
    http::NetworkHttpClient stranger(clock);  // does not trust the test authority
    server.enqueue(ScriptedResponse::json(200, "{}"));
    EXPECT_FALSE(async::runTask(isControlPlaneHealthy({}, stranger, base())));
}

TEST_F(ProbeServer, AStoppedProbeIsCancelledNotUnhealthy) {
    server.enqueue(ScriptedResponse::hold());
    std::stop_source stop;
    auto probe = isControlPlaneHealthy(stop.get_token(), client, base());
    async::runUntil([&] { return server.requests().size() == 1; });
    stop.request_stop();
    EXPECT_THROW(async::runTask(std::move(probe)), async::Cancelled);
}

}  // namespace
}  // namespace tolvan::controller

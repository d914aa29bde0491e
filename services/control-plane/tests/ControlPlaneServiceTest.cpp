// The service's time rules on virtual time: presence, lapsing sessions, history pages.
#include "ControlPlaneError.h"
#include "ControlPlaneService.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvan::controlplane {
namespace {

using protocol::Uuid;

class ManualServiceClock final : public ServiceClock {
public:
    std::int64_t nowMs() const override { return m_now; }
    void advance(std::int64_t ms) { m_now += ms; }
private:
    std::int64_t m_now = 1'760'000'000'000;
};

class ControlPlaneServiceTime : public ::testing::Test {
protected:
    ControlPlaneServiceTime()
        : m_path((std::filesystem::temp_directory_path() / ("cp-" + Uuid::random().toLowerString() + ".sqlite3")).string()),
          m_db(m_path),
          m_hasher("key"),
          m_service(m_db, m_hasher, m_clock, settings()) {}
    ~ControlPlaneServiceTime() override { std::filesystem::remove(m_path); }

    static ServiceSettings settings() {
        ServiceSettings s;
        s.mediaApiKey = "k";
        s.mediaApiSecret = "s";
        s.historyPageSize = 2;
        return s;
    }
    int refusal(const std::function<void()> &call) {
        try {
            call();
        } catch (const ControlPlaneError &e) {
            return e.status();
        }
        return 0;
    }
    protocol::HostStatusResponse poll(bool claim = true) {
        return m_service.hostStatus(m_alice, m_host.hostDeviceId, m_host.credential, claim);
    }
    protocol::SessionConnection request() {
        return m_service.requestSession(m_alice, m_client.credential, {m_host.hostDeviceId});
    }

    std::string m_path;
    ManualServiceClock m_clock;
    Database m_db;
    CredentialHasher m_hasher;
    ControlPlaneService m_service;
    AccountIdentity m_alice{"alice"};
    protocol::HostEnrollmentResponse m_host = m_service.enrollHost(m_alice, {"Mac"});
    protocol::ClientEnrollmentResponse m_client = m_service.enrollClient(m_alice, {"iPad"});
};

TEST_F(ControlPlaneServiceTime, HostIsOfflineOnceItStopsPolling) {
    poll();
    m_clock.advance(15'000);
    EXPECT_NO_THROW(request());
    m_clock.advance(15'001);
    EXPECT_EQ(refusal([&] { request(); }), 409);
}

TEST_F(ControlPlaneServiceTime, UnclaimedSessionLapses) {
    poll();
    request();
    for (int i = 0; i < 6; ++i) {
        m_clock.advance(10'000);
        poll(false);
    }
    m_clock.advance(1);
    const auto status = poll();
    EXPECT_FALSE(status.pendingSession);
    EXPECT_TRUE(status.authorizedSessionIds->empty());
    EXPECT_FALSE(m_service.onlineHosts(m_alice, std::nullopt).hosts.at(0).isBusy.value());
}

TEST_F(ControlPlaneServiceTime, HostThatWasAwayNoLongerHoldsItsSessions) {
    poll();
    const auto session = request();
    ASSERT_TRUE(poll().pendingSession);
    m_clock.advance(20'000);
    EXPECT_TRUE(poll().authorizedSessionIds->empty());
    const auto other = m_service.enrollClient(m_alice, {"iPhone"});
    EXPECT_NO_THROW(m_service.requestSession(m_alice, other.credential, {m_host.hostDeviceId}));
    EXPECT_EQ(refusal([&] { m_service.endSession(m_alice, session.sessionId, *session.sessionCredential); }), 409);
}

TEST_F(ControlPlaneServiceTime, HistoryComesInPagesWithCursors) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        poll();
        ids.push_back(request().sessionId);
        m_clock.advance(1000);
    }
    std::vector<std::string> seen;
    std::int64_t cursor = 0;
    int pages = 0;
    for (;; ++pages) {
        const auto page = m_service.connectionHistory(m_alice, m_host.hostDeviceId, m_host.credential, cursor);
        for (const auto &entry : page["sessions"]) seen.push_back(entry["sessionId"]);
        if (!page.contains("nextCursor")) break;
        cursor = page["nextCursor"];
    }
    EXPECT_EQ(pages, 1);
    ASSERT_EQ(seen.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(seen[i], ids[i].toString());
}

}  // namespace
}  // namespace tolvan::controlplane

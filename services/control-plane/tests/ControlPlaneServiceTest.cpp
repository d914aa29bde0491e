// The service's time rules on virtual time: presence, lapsing sessions, history pages, the
// slowing of recovery-key guesses.
#include "ControlPlaneError.h"
#include "ControlPlaneService.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace tolvan::controlplane {
namespace {

using protocol::Uuid;

// Stands in for real time so a test can cross a time limit to the exact millisecond without
// sleeping. Time stays still between calls to advance(), so calls made back to back all see the
// same instant.
class ManualServiceClock final : public ServiceClock {
public:
    std::int64_t nowMs() const override { return m_now; }
    void advance(std::int64_t ms) { m_now += ms; }
private:
    std::int64_t m_now = 1'760'000'000'000;
};

// Builds a service on its own SQLite file under a random name, so tests share no rows, and enrolls
// one host and one client for the same account before each test body runs. Enrolling is not
// polling: a test calls poll() first when it needs the host to count as present.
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
        // Kept small so that three sessions already spill onto a second history page.
        s.historyPageSize = 2;
        s.hostRecoveryKey = kRecoveryKey;
        return s;
    }
    // 64 lower-case hexadecimal characters, the form the service accepts. The guesses in the
    // recovery test are variations on this length and alphabet.
    static constexpr const char *kRecoveryKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    int recover(const AccountIdentity &account, const std::optional<std::string> &key) {
        return refusal([&] { m_service.recoverHostInstallation(account, key); });
    }
    // Turns a refusal into its status code so a test can compare numbers; 0 means the call went
    // through. Another type of exception is not caught here and fails the test by itself.
    int refusal(const std::function<void()> &call) {
        try {
            call();
        } catch (const ControlPlaneError &e) {
            return e.status();
        }
        return 0;
    }
    // Polls as the enrolled host, which is what keeps it present. With claim true the poll also
    // takes over a waiting session; false renews presence and leaves the session unclaimed.
    protocol::HostStatusResponse poll(bool claim = true) {
        return m_service.hostStatus(m_alice, m_host.hostDeviceId, m_host.credential, claim);
    }
    protocol::SessionConnection request() {
        return m_service.requestSession(m_alice, m_client.credential, {m_host.hostDeviceId},
                                        protocol::RequestRoute::publicRoute);
    }

    std::string m_path;
    // Members are built in the order of declaration. The clock, database and hasher must precede
    // m_service, which is constructed from them, and m_host and m_client must follow m_service and
    // m_alice because their initializers already call the service.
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
    // The host's last poll is now 15,000 + 15,001 = 30,001 ms old. The request made halfway came
    // from the client and did not renew the host's presence.
    m_clock.advance(15'001);
    EXPECT_EQ(refusal([&] { request(); }), 409);
}

TEST_F(ControlPlaneServiceTime, UnclaimedSessionLapses) {
    poll();
    request();
    // Six steps of 10,000 ms bring the session to 60,000 ms while the host stays present. The
    // polls must not claim, or the session would no longer be an unclaimed one.
    for (int i = 0; i < 6; ++i) {
        m_clock.advance(10'000);
        poll(false);
    }
    // At 60,001 ms the session has lapsed, so even a claiming poll finds nothing pending or
    // authorized, and the host is free again.
    m_clock.advance(1);
    const auto status = poll();
    EXPECT_FALSE(status.pendingSession);
    EXPECT_TRUE(status.authorizedSessionIds->empty());
    EXPECT_FALSE(m_service.onlineHosts(m_alice, std::nullopt).hosts.at(0).isBusy.value());
}

TEST_F(ControlPlaneServiceTime, HostThatWasAwayNoLongerHoldsItsSessions) {
    poll();
    const auto session = request();
    // This poll claims the session, so what follows concerns a session the host already held, not
    // one left waiting.
    ASSERT_TRUE(poll().pendingSession);
    // A gap of 20,000 ms between polls is enough for the host to lose its claimed session, and the
    // poll that ends the gap already reports none.
    m_clock.advance(20'000);
    EXPECT_TRUE(poll().authorizedSessionIds->empty());
    // A second client shows that the host is open to others, not just to the client that held the
    // old session.
    const auto other = m_service.enrollClient(m_alice, {"iPhone"});
    EXPECT_NO_THROW(m_service.requestSession(m_alice, other.credential, {m_host.hostDeviceId},
                                             protocol::RequestRoute::publicRoute));
    // The old session is over on the service's side too: ending it with its own valid credential
    // is a conflict.
    EXPECT_EQ(refusal([&] { m_service.endSession(m_alice, session.sessionId, *session.sessionCredential); }), 409);
}

TEST_F(ControlPlaneServiceTime, HistoryComesInPagesWithCursors) {
    std::vector<Uuid> ids;
    for (int i = 0; i < 3; ++i) {
        poll();
        ids.push_back(request().sessionId);
        // Gives each session its own start time, so the expected order, oldest first, is well
        // defined.
        m_clock.advance(1000);
    }
    std::vector<std::string> seen;
    std::int64_t cursor = 0;
    int pages = 0;
    // The counter goes up after a page that has a cursor, and the last page leaves the loop before
    // that. Three sessions at two per page give one page with a cursor and one without, hence
    // pages == 1.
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

TEST_F(ControlPlaneServiceTime, RecoveryKeyGuessesAreSlowedAndOnlyTheGeneratedFormIsTried) {
    const std::string key = kRecoveryKey;
    std::string upper = key;
    for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Refused without a look at the key's value, each of them a failed attempt.
    for (const auto &guess : {std::string(), key.substr(0, 63), key + "0", upper, std::string(64, 'g'), std::string(64, '1')}) {
        EXPECT_EQ(recover(m_alice, guess), 403) << guess;
    }
    EXPECT_EQ(recover(m_alice, key), 429) << "after five free failures the next one locks, even the right key out";
    EXPECT_EQ(recover(AccountIdentity{"bob"}, key), 403) << "another account is not locked out";
    m_clock.advance(1'000);
    EXPECT_EQ(recover(m_alice, key), 0);

    // A success starts the account's count again; the doubling lock follows its free failures.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(recover(m_alice, std::nullopt), 403);
    EXPECT_EQ(recover(m_alice, std::string(64, '0')), 429);
    m_clock.advance(1'000);
    // The 429 just before did not lengthen the lock, or this attempt would still be held back. As
    // the seventh failure it doubles the lock to 2,000 ms: refused after 1,999 ms, let through one
    // millisecond later.
    EXPECT_EQ(recover(m_alice, std::string(64, '0')), 403);
    m_clock.advance(1'999);
    EXPECT_EQ(recover(m_alice, key), 429);
    m_clock.advance(1);
    EXPECT_EQ(recover(m_alice, key), 0);
}

TEST_F(ControlPlaneServiceTime, ManyAccountsGuessingTogetherAreSlowedOverallAndNobodyElse) {
    // Each account fails once, far below its own five free failures, so what slows them is the
    // count across accounts. Twenty failures are free; the twenty-first, by guesser-20, sets the
    // overall lock.
    for (int i = 0; i < 20; ++i) EXPECT_EQ(recover(AccountIdentity{"guesser-" + std::to_string(i)}, std::nullopt), 403);
    EXPECT_EQ(recover(AccountIdentity{"guesser-20"}, std::nullopt), 403);
    EXPECT_EQ(recover(AccountIdentity{"guesser-0"}, kRecoveryKey), 429) << "a guesser waits for the overall lock";
    EXPECT_EQ(recover(m_alice, kRecoveryKey), 0) << "an account that has not failed does not";
    m_clock.advance(1'000);
    EXPECT_EQ(recover(AccountIdentity{"guesser-0"}, kRecoveryKey), 403) << "let through: it has no host here";
}

// A key set by hand in another form than the generated one is never taken, not even when it is
// presented exactly, and each such attempt counts as a failed one: lower-case hexadecimal of
// another length is no key either.
TEST(ControlPlaneServiceRecovery, AConfiguredKeyOfAnotherFormIsRefusedAsItIsAndCounted) {
    const std::string hex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    std::string upper = hex;
    for (auto &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const auto &offForm : {std::string("Recovery key typed by hand"), hex.substr(0, 63), hex.substr(0, 8), upper}) {
        SCOPED_TRACE(offForm);
        const auto path = (std::filesystem::temp_directory_path() / ("cp-" + Uuid::random().toLowerString() + ".sqlite3")).string();
        {
            Database db(path);
            const CredentialHasher hasher("key");
            const ManualServiceClock clock;
            ControlPlaneService service(db, hasher, clock,
                                        {.mediaApiKey = "k", .mediaApiSecret = "s", .hostRecoveryKey = offForm});
            const AccountIdentity alice{"alice"};
            service.enrollHost(alice, {"Mac"});
            std::vector<int> statuses;
            // Until the attempts are slowed, which failures alone bring about.
            while (statuses.size() < 100 && (statuses.empty() || statuses.back() == 403)) {
                try {
                    service.recoverHostInstallation(alice, offForm);
                    statuses.push_back(200);
                } catch (const ControlPlaneError &e) {
                    statuses.push_back(e.status());
                    if (e.status() == 403) {
                        EXPECT_EQ(e.reason(), "The host recovery key is not valid.");
                    }
                }
            }
            EXPECT_EQ(statuses.front(), 403);
            EXPECT_EQ(statuses.back(), 429) << "the attempts were not counted as failures";
        }
        std::filesystem::remove(path);
    }
}

TEST(ControlPlaneServiceNames, DisplayNamesAreBounded) {
    const auto path = (std::filesystem::temp_directory_path() / ("cp-" + Uuid::random().toLowerString() + ".sqlite3")).string();
    {
        Database db(path);
        const CredentialHasher hasher("key");
        const SystemServiceClock clock;
        ControlPlaneService service(db, hasher, clock, {.mediaApiKey = "k", .mediaApiSecret = "s", .hostRecoveryKey = {}});
        const AccountIdentity alice{"alice"};
        // Exactly the limit is accepted; the loop below starts one byte above it and then goes far
        // beyond.
        EXPECT_NO_THROW(service.enrollHost(alice, {std::string(kMaxDisplayNameBytes, 'x')}));
        EXPECT_NO_THROW(service.enrollClient(alice, {std::string(kMaxDisplayNameBytes / 4, '\xf0')}));
        for (const auto &name : {std::string(kMaxDisplayNameBytes + 1, 'x'), std::string(64 * 1024, 'x')}) {
            try {
                service.enrollHost(alice, {name});
                ADD_FAILURE() << "a name of " << name.size() << " bytes was taken";
            } catch (const ControlPlaneError &e) {
                EXPECT_EQ(e.status(), 400);
            }
            EXPECT_THROW(service.enrollClient(alice, {name}), ControlPlaneError);
        }
        // The host enrolled above has never polled, so it is not listed as online, and neither is
        // any refused one.
        EXPECT_EQ(service.onlineHosts(alice, std::nullopt).hosts.size(), 0u);
    }
    std::filesystem::remove(path);
}

}  // namespace
}  // namespace tolvan::controlplane

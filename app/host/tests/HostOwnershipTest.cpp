// Removing the previous link of this computer and releasing the previous owner afterwards.
#include "PipelineFixture.h"

#include "async/Cancelled.h"
#include "host/HostEnrolment.h"
#include "host/HostOwnership.h"

namespace tolvan::host::testing {
namespace {

using namespace std::chrono_literals;
using http::ScriptedResponse;
using hostservices::FakeHostServiceControl;
using Operation = FakeHostServiceControl::Operation;

// Looking up the transfer and making it use this same path; the method, GET or POST, tells them
// apart.
const QByteArray kTransferPath = "/tolvan-remote/hosts/" + QByteArray::fromStdString(kHostA.toString()) + "/transfer";

// Starts with an ownership conflict for "user-a" and kInstallationA already saved under that
// user's scoped account, which is what removePreviousLink() needs to begin.
class HostOwnershipTest : public PipelineFixture {
protected:
    HostOwnershipTest() {
        save(kInstallationA, HostEnrolment::scopedAccount("user-a"));
        state().ownershipConflict.set(true);
        // transferDelay and localStatus are read at each request, so a test can still change them
        // after construction. GET and POST of the transfer get the same answer, which names
        // "user-b" as the previous owner.
        controlPlane.setHandler([this](const http::CapturedRequest &r) {
            if (r.target == kTransferPath) {
                return ScriptedResponse::json(200, R"({"status":"owned","previousOwnerId":"user-b"})").after(transferDelay);
            }
            if (r.target.endsWith("/status")) return localStatus;
            return ScriptedResponse::json(200, "{}");
        });
    }
    // Saves through the model's own credential store, so the item lies under the service name that
    // the model reads.
    void save(const account::HostInstallation &installation, const QString &account) {
        HostAppModelAccess::context(host()).credentialStore.save(
            QByteArray::fromStdString(protocol::dumpJson(installation.toJson())), account);
    }
    // The note of which previous owner is still to be released. A read status other than 0 counts
    // as no record.
    std::optional<protocol::Json> cleanupRecord() {
        const auto item = keychain.read(keychain::KeychainPlace::Primary,
                                        HostAppModelAccess::context(host()).credentialStore.service(),
                                        HostOwnership::cleanupAccount("user-a"));
        if (item.status != 0) return std::nullopt;
        return protocol::parseJson(item.data.toStdString());
    }
    std::vector<http::CapturedRequest> transfers() const { return requestsTo(controlPlane, kTransferPath); }
    std::vector<http::CapturedRequest> releases() const {
        return requestsTo(accountService, "/tolvanRemoteAccess/v1/hosts/release-previous");
    }

    // Runs the removal in the background.
    struct Removal {
        bool done = false;
        std::exception_ptr failure;
    };
    // Starts the removal without waiting for it. The coroutine writes through a reference to the
    // returned object, so the caller must keep that object until done is true.
    std::unique_ptr<Removal> remove() {
        auto removal = std::make_unique<Removal>();
        // The lambda captures nothing and takes what it needs as parameters: those live in the
        // coroutine's frame, while captures would go with the temporary lambda at the end of this
        // statement.
        m_running = [](HostOwnership &ownership, Removal &r) -> QCoro::Task<> {
            try {
                co_await ownership.removePreviousLink({});
            } catch (...) {
                // Stored before done is set, so whoever waits for done can read the failure at
                // once.
                r.failure = std::current_exception();
            }
            r.done = true;
        }(startup().ownership(), *removal);
        return removal;
    }

    std::chrono::milliseconds transferDelay{0};

private:
    std::optional<QCoro::Task<>> m_running;
};

TEST_F(HostOwnershipTest, MovesTheComputerHostsAgainAndReleasesThePreviousOwnerOnceReady) {
    const auto removal = remove();
    // The removal ends and hosting gets ready on its own; both are awaited, as the release comes
    // only after ready.
    runUntilAdvancing([&] { return removal->done && readyCount() == 1; });
    EXPECT_FALSE(removal->failure);
    // First the lookup, then the transfer itself, which carries the credential of this computer's
    // installation.
    ASSERT_EQ(transfers().size(), 2u);
    EXPECT_EQ(transfers()[0].method, "GET");
    EXPECT_EQ(transfers()[1].method, "POST");
    EXPECT_EQ(transfers()[1].header("Authorization"), "Bearer credential-a");
    EXPECT_FALSE(state().ownershipConflict.value());
    EXPECT_EQ(state().installation.value(), kInstallationA);
    EXPECT_FALSE(state().hasServiceError.value());
    // The first pass needs no enrolment, and once ready the previous owner is released.
    EXPECT_TRUE(requestsTo(controlPlane, "/tolvan-remote/devices/bind").empty());
    // The request is seen before its answer has been handled. Waiting for the cleanup task to end
    // as well makes sure that the record check below does not come too early.
    runUntilAdvancing([&] { return !releases().empty() && !state().transferCleanupTask; });
    // The release carries the host's credential and the device id in lower case. The stored record
    // has the id as toString() gives it and no credential.
    EXPECT_EQ(protocol::parseJson(releases()[0].body.toStdString()),
              (protocol::Json{{"previousOwnerId", "user-b"},
                              {"hostDeviceId", kHostA.toLowerString()},
                              {"hostCredential", "credential-a"}}));
    EXPECT_EQ(releases()[0].header("Authorization"), "Bearer token-of-user-a");
    EXPECT_EQ(cleanupRecord(), std::nullopt);  // accepted: forgotten
}

TEST_F(HostOwnershipTest, ARefusedReleaseKeepsTheRecordForTheNextRun) {
    accountService.setHandler([](const http::CapturedRequest &r) {
        if (r.target.endsWith("/release-previous")) return ScriptedResponse::json(500, "{}");
        if (r.target.startsWith("/firestore")) return ScriptedResponse::json(404, "{}");
        return ScriptedResponse::json(200, "{}");
    });
    const auto removal = remove();
    runUntilAdvancing([&] { return removal->done && !releases().empty() && !state().transferCleanupTask; });
    // A 500 leaves the record in place, with what the next run needs to ask again.
    EXPECT_EQ(cleanupRecord(), (protocol::Json{{"previousOwnerId", "user-b"}, {"hostDeviceId", kHostA.toString()}}));
    EXPECT_EQ(logCount("Previous Host directory cleanup failed"), 0);
}

TEST_F(HostOwnershipTest, WithoutAConflictNothingIsDone) {
    state().ownershipConflict.set(false);
    const auto removal = remove();
    runUntilAdvancing([&] { return removal->done; });
    // The removal reports the missing conflict as a failure, before it calls the agent or the
    // control plane.
    EXPECT_TRUE(removal->failure);
    EXPECT_TRUE(hostServices.calls().empty());
    EXPECT_TRUE(transfers().empty());
}

// A sign-out while the removal waits ends it: hosting is not started again for that user.
struct SignOutCase {
    const char *name;
    // 0 stops the removal at the agent's start, 1 at the answer to the GET, 2 at the answer to the
    // POST.
    std::size_t transfersBeforeSignOut;  // the removal waits for the answer of this request
    bool recordKept;
};

class RemovalSignOut : public HostOwnershipTest, public ::testing::WithParamInterface<SignOutCase> {};

// Holds the removal at one of its waits, signs the user out there, lets the wait end and checks
// that nothing further was done.
TEST_P(RemovalSignOut, StopsAtTheNextCheck) {
    const auto &c = GetParam();
    FakeHostServiceControl::Answer started;
    if (c.transfersBeforeSignOut == 0) {
        // The start stays unanswered until complete() below, so no transfer request can go out
        // before the sign-out.
        hostServices.enqueue(Operation::start, started);
    } else {
        started.complete(false);
        // Holds back the transfer answers in virtual time, so the sign-out falls between a request
        // and its answer.
        transferDelay = 1s;
    }
    const auto removal = remove();
    runUntilAdvancing([&] { return hostServices.calls().size() == 1 && transfers().size() == c.transfersBeforeSignOut; }, 1ms);
    // Signs out in the model's state and in the account double, so neither still names a user when
    // the removal goes on.
    state().authenticatedUserID.reset();
    user.userID.reset();
    started.complete(false);
    runUntilAdvancing([&] { return removal->done; });
    try {
        std::rethrow_exception(removal->failure);
    } catch (const async::Cancelled &) {
    } catch (...) {
        ADD_FAILURE() << "not cancelled";
    }
    // The count has not grown: after a sign-out during the GET, no POST follows.
    EXPECT_EQ(transfers().size(), c.transfersBeforeSignOut);
    // Once the POST is out the computer may already have changed hands, so the previous owner must
    // stay on record; before that there is nothing to release.
    EXPECT_EQ(cleanupRecord().has_value(), c.recordKept);
    EXPECT_EQ(state().serviceTask, nullptr);  // no hosting run began
    EXPECT_TRUE(localStatusRequests().empty());
    // The conflict stays set, so the removal can be asked for again.
    EXPECT_TRUE(state().ownershipConflict.value());
}

INSTANTIATE_TEST_SUITE_P(Ownership, RemovalSignOut,
                         ::testing::Values(SignOutCase{"WhileTheAgentStarts", 0, false},
                                           SignOutCase{"WhileTheTransferIsLookedUp", 1, false},
                                           SignOutCase{"WhileTheTransferIsMade", 2, true}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::host::testing

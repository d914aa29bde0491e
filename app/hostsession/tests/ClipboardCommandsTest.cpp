// The controller's clipboard commands: run whether or not remote input is admitted, answered on
// "clipboard.result" to the controller alone over the session's route (room or tunnel), and not
// at all once the session is over.
#include "SessionFixture.h"

#include "clipboard/testing/InMemoryClipboard.h"
#include "core/RemoteClipboardCommand.h"
#include "hostsession/ClipboardCommands.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "hostsession/testing/RecordingShortcutPoster.h"
#include "room/RoomError.h"

namespace tolvan::hostsession::testing {
namespace {

using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;
using protocol::RemoteClipboardResult;

class ClipboardCommandsTest : public SessionFixture {
protected:
    void SetUp() override {
        SessionFixture::SetUp();
        coordinator = clipboard;
        coordinator->copiedText = "host secret";
        commands.emplace(SessionFixture::session->parts());
        startPolling();
        session = connect().sessionId;
    }
    void TearDown() override {
        running.reset();
        commands.reset();
        SessionFixture::TearDown();
    }
    // Runs a copy as the dispatch would, in a task of its own.
    void copy() {
        running.emplace(commands->clipboardCommand({}, kCopy));
        clock.drain();
    }
    std::vector<protocol::MessageEnvelope<RemoteClipboardResult>> answers() {
        return sent<RemoteClipboardResult>("clipboard.result");
    }

    const RemoteClipboardCommand kCopy{Uuid::random(), RemoteClipboardOperation::copy, std::nullopt};
    hostsession::RecordingClipboardCoordinator *coordinator = nullptr;
    std::optional<ClipboardCommands> commands;
    std::optional<QCoro::Task<>> running;
    Uuid session;
};

// Whether remote input is admitted is no business of a clipboard command. Run by the host's own
// coordinator on a display that takes no synthetic key: the copy, which presses none, answers
// with the selection, and the paste fills the selections and says that its key could not be
// posted.
struct AdmissionCase {
    const char *name;
    bool receipt;
    protocol::PermissionState eventPosting;
};

class ClipboardCommandsWithoutInput : public ClipboardCommandsTest,
                                      public ::testing::WithParamInterface<AdmissionCase> {};

TEST_P(ClipboardCommandsWithoutInput, RunAndAreAnswered) {
    const auto &c = GetParam();
    if (c.receipt) receipt(session, 1);
    state().eventPostingPermission.set(c.eventPosting);
    clipboard::InMemoryClipboard selections;
    selections.hold(clipboard::Selection::primary, "selected on the host");
    RecordingShortcutPoster shortcuts;
    shortcuts.refuses = true;
    SessionDevices devices;
    devices.clipboardCoordinator = std::make_unique<SystemClipboardCoordinator>(selections, shortcuts);
    const auto &parts = SessionFixture::session->parts();
    ClipboardCommands host(
        SessionParts{parts.state, parts.host, parts.platform, devices, parts.messenger, parts.screen, parts.end});

    const RemoteClipboardCommand paste{Uuid::random(), RemoteClipboardOperation::paste, "controller text"};
    auto copying = host.clipboardCommand({}, kCopy);
    clock.drain();
    auto pasting = host.clipboardCommand({}, paste);
    clock.drain();
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].payload.toJson(),
              (RemoteClipboardResult{kCopy.requestID, kCopy.operation, true, "selected on the host", std::nullopt}
                   .toJson()));
    EXPECT_EQ(sent[1].payload.toJson(),
              (RemoteClipboardResult{paste.requestID, paste.operation, false, std::nullopt,
                                     "Accessibility permission is required to paste on the Mac."}
                   .toJson()));
    EXPECT_EQ(selections.text(clipboard::Selection::clipboard), "controller text");
}

INSTANTIATE_TEST_SUITE_P(Admission, ClipboardCommandsWithoutInput, ::testing::Values(
    AdmissionCase{"NoScreenReceiptYet", false, protocol::PermissionState::granted},
    AdmissionCase{"EventPostingDenied", true, protocol::PermissionState::denied},
    AdmissionCase{"NeitherPostingNorAReceipt", false, protocol::PermissionState::denied}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(ClipboardCommandsTest, TheAnswerGoesToTheControllerAloneAsReliableRoomData) {
    receipt(session, 1);
    const auto sequence = sessionState().hostSequence;
    copy();
    const auto data = room().sentData();
    const auto answer =
        std::find_if(data.begin(), data.end(), [](const auto &d) { return d.topic == "clipboard.result"; });
    ASSERT_NE(answer, data.end());
    EXPECT_EQ(answer->destinations, std::vector{controllerIdentity()});
    EXPECT_EQ(answer->reliability, room::DataReliability::Reliable);
    const auto envelopes = answers();
    ASSERT_EQ(envelopes.size(), 1u);
    EXPECT_EQ(envelopes[0].sessionID, session);
    EXPECT_EQ(envelopes[0].sequence, sequence + 1);
    EXPECT_EQ(envelopes[0].payload.requestID, kCopy.requestID);
    EXPECT_EQ(envelopes[0].payload.operation, RemoteClipboardOperation::copy);
    EXPECT_TRUE(envelopes[0].payload.succeeded);
    EXPECT_EQ(envelopes[0].payload.text, "host secret");
}

TEST_F(ClipboardCommandsTest, ACopyThatOutlivesItsSessionIsNotAnswered) {
    receipt(session, 1);
    const async::OneShot<bool> release;
    coordinator->hold = release;
    copy();
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    const auto next = connect().sessionId;
    receipt(next, 1);
    release.complete(true);
    clock.drain();
    EXPECT_EQ(sessionState().activeSessionId, next);
    EXPECT_TRUE(answers().empty());
}

TEST_F(ClipboardCommandsTest, AFailedPublishIsIgnored) {
    receipt(session, 1);
    room().failPublishData(room::RoomError(room::RoomError::Case::cannotConnect));
    copy();
    ASSERT_TRUE(running->isReady());
    EXPECT_NO_THROW(async::runTask(std::move(*running)));
    EXPECT_EQ(coordinator->commands.size(), 1u);
}

// Over the tunnel the command is answered over the tunnel.
TEST_F(SessionFixture, ATunnelSessionsClipboardCommandIsAnsweredOverTheTunnel) {
    auto *coordinator = clipboard;
    coordinator->copiedText = "host text";
    ClipboardCommands commands(session->parts());
    startPolling();
    auto &tunnel = openTunnel();
    const auto session = connectOverTunnel().sessionId;
    const RemoteClipboardCommand copy{Uuid::random(), RemoteClipboardOperation::copy, std::nullopt};
    const auto answers = [&] {
        std::vector<protocol::MessageEnvelope<RemoteClipboardResult>> found;
        for (const auto &[label, data] : tunnel.sentMessages) {
            if (label != "clipboard.result") continue;
            found.push_back(protocol::decode<protocol::MessageEnvelope<RemoteClipboardResult>>(
                protocol::parseJson(data.toStdString()), {}));
        }
        return found;
    };
    const auto run = [&] {
        auto task = commands.clipboardCommand({}, copy);
        clock.drain();
    };
    run();
    EXPECT_EQ(coordinator->commands.size(), 1u);
    const auto sent = answers();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sessionID, session);
    EXPECT_EQ(sent[0].payload.text, "host text");
    EXPECT_TRUE(room().sentData().empty()) << "nothing in the room";
}

}  // namespace
}  // namespace tolvan::hostsession::testing

// The controller's clipboard commands: admitted as remote input is, answered on "clipboard.result"
// to the controller alone over the session's route (room or tunnel), and not at all once the
// session is over.
#include "SessionFixture.h"

#include "core/RemoteClipboardCommand.h"
#include "hostsession/ClipboardCommands.h"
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

TEST_F(ClipboardCommandsTest, RunOnlyWithEventPostingAndAFreshReceiptAsInputDoes) {
    copy();  // no receipt yet
    receipt(session, 1);
    state().eventPostingPermission.set(protocol::PermissionState::denied);
    copy();
    EXPECT_TRUE(coordinator->commands.empty());
    EXPECT_TRUE(answers().empty());

    state().eventPostingPermission.set(protocol::PermissionState::granted);
    clock.advance(11900ms);
    copy();
    EXPECT_EQ(coordinator->commands.size(), 1u);
    EXPECT_EQ(answers().size(), 1u);
    clock.advance(100ms);  // 12 s after the receipt
    copy();
    EXPECT_EQ(coordinator->commands.size(), 1u);
    EXPECT_EQ(answers().size(), 1u);
}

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

// Over the tunnel the command is admitted as tunnelled input is and answered over the tunnel.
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
    EXPECT_TRUE(coordinator->commands.empty()) << "no receipt yet";
    sendOverTunnel("screen.received", protocol::ScreenReceipt{"direct-screen", 1}, session);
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

// The media side of a session on the real attempt: the host's screen track, its decoded frames,
// the receipts that confirm them, the room's connection events, the direct tunnel's receipts
// and liveness, and the controller profile.
#include "RealSessionFixture.h"

#include "controller/ScreenFrameObserver.h"
#include "core/ControllerDeviceProfile.h"
#include "log/testing/CapturingLogSink.h"
#include "room/RoomError.h"

#include <atomic>
#include <thread>

namespace tolvan::controller {
namespace {

using protocol::HostConnectionState;
using protocol::ScreenReceipt;
using room::DataReliability;
using room::RoomError;

class Media : public RealSessionTest {};

TEST_F(Media, TheFirstDecodedFrameIsConfirmedAtOnceAndConnects) {
    log::CapturingLogSink log;
    connectTo({alpha, beta});
    EXPECT_EQ(stage(), HostConnectionAttempt::kStageWaitingForFrame);
    EXPECT_EQ(status(), "Waiting for the Mac screen…");

    const auto track = hostPublishesScreen();
    EXPECT_EQ(state().remoteVideoTrack.value(), track);
    EXPECT_EQ(state().remoteVideoTrackSID, "TR_screen");
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    EXPECT_EQ(track->rendererCount(), 1u);
    EXPECT_TRUE(receipts().empty());

    const auto renderedAt = clock.uptime();
    render(track);
    ASSERT_EQ(receipts(), (std::vector<ScreenReceipt>{{"TR_screen", 1}}));
    const auto sent = sentOn("screen.received").front();
    EXPECT_EQ(sent.reliability, DataReliability::Reliable);
    EXPECT_EQ(sent.destinations, std::vector<std::string>{hostIdentity(alpha)});
    EXPECT_EQ(decodeEnvelope<ScreenReceipt>(sent.data).sessionID, ScriptedServices::sessionID());
    EXPECT_EQ(state().lastDecodedFrameAt, renderedAt);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    EXPECT_EQ(status(), "Connected to Mac.");
    EXPECT_EQ(state().connectedAt.value(), clock.wallTime());
    EXPECT_TRUE(log.contains("RemoteConnection", "Decoded screen confirmed for session " +
                                                     QString::fromStdString(ScriptedServices::sessionID().toString())));

    // The attempt sees the frame at its next look and hands over to the supervision.
    EXPECT_TRUE(state().attemptTask);
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(state().connectionTimeoutTask, nullptr);
    clock.advance(11s);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    EXPECT_EQ(receipts().size(), 1u) << "receipts come with frames only";
}

TEST_F(Media, AScreenInACodecThisControllerCannotDecodeEndsTheSessionWithTheReason) {
    connectTo({alpha, beta});
    const room::RoomParticipant host{"PA_host", hostIdentity(alpha)};
    currentRoom()->addRemoteParticipant(host);
    currentRoom()->refuseTrack(host, "TR_screen", RoomError(RoomError::Case::unsupportedCodec));
    clock.drain();
    EXPECT_EQ(state().connectionError.value(),
              QStringLiteral("The other computer sends its screen in a video format that this computer cannot show."));
    EXPECT_FALSE(state().desiredHost);
    EXPECT_EQ(state().remoteVideoTrack.value(), nullptr);
    clock.advance(11s);
    EXPECT_NE(connection(), HostConnectionState::connected());
}

TEST_F(Media, ASteadyStreamIsConfirmedOnceASecondWithTheRunningCount) {
    connectTo({alpha});
    const auto track = hostPublishesScreen();
    render(track);
    const auto first = state().connectedAt.value();
    for (int frame = 2; frame <= 151; ++frame) {  // 50 frames a second for three seconds
        clock.advance(20ms);
        render(track);
    }
    EXPECT_EQ(receiptNumbers(), (std::vector<std::uint64_t>{1, 51, 101, 151}));
    EXPECT_EQ(state().connectedAt.value(), first) << "the session clock starts at the first confirmed frame";
    EXPECT_EQ(connection(), HostConnectionState::connected());
}

TEST_F(Media, PicturesWithoutASizeAreNotCounted) {
    connectTo({alpha});
    const auto track = hostPublishesScreen();
    track->render(video::I420Frame());  // the null picture: 0 x 0
    clock.drain();
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(state().lastDecodedFrameAt, std::nullopt);
    render(track);
    EXPECT_EQ(receiptNumbers(), std::vector<std::uint64_t>{1});
}

TEST_F(Media, ReceiptNumbersRiseStrictlyWhenTheHiddenViewerSendsItsOwnBetweenReports) {
    const auto track = connectedOverRoom();
    model->setAppInBackground(true);
    EXPECT_EQ(track->rendererCount(), 0u) << "a hidden viewer counts no frames";
    clock.advance(2s);  // the supervision confirms once a second meanwhile
    model->setAppInBackground(false);
    ASSERT_EQ(track->rendererCount(), 1u);
    render(track);  // the observer's second picture: the next number beats its count
    // The supervision raises the number before the receipt's own rule takes the next one.
    EXPECT_EQ(receiptNumbers(), (std::vector<std::uint64_t>{1, 3, 5, 6}));
}

TEST_F(Media, ANewScreenTrackStartsOverAndTheOldOneIsNoLongerConfirmed) {
    const auto old = connectedOverRoom();
    clock.advance(1s);
    render(old);
    ASSERT_EQ(receiptNumbers(), (std::vector<std::uint64_t>{1, 2}));

    const auto fresh = hostPublishesScreen("TR_second");
    EXPECT_EQ(old->rendererCount(), 0u);
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    EXPECT_EQ(state().lastDecodedFrameAt, std::nullopt);
    EXPECT_EQ(state().lastReceiptFrameNumber, 0u);
    clock.advance(2s);
    render(old);  // a picture already on its way through the old track
    EXPECT_EQ(receipts().size(), 2u);
    render(fresh);
    EXPECT_EQ(receipts().back(), (ScreenReceipt{"TR_second", 1}));
    EXPECT_EQ(connection(), HostConnectionState::connected());
}

TEST_F(Media, OnlyAScreenShareTrackIsTaken) {
    connectTo({alpha});
    const auto camera = hostPublishesScreen("TR_camera", room::TrackSource::Camera);
    EXPECT_EQ(state().remoteVideoTrack.value(), nullptr);
    EXPECT_EQ(camera->rendererCount(), 0u);
    EXPECT_EQ(stage(), HostConnectionAttempt::kStageWaitingForFrame);
}

TEST_F(Media, AReceiptThatCannotBeSentKeepsTheStateButCountsTheFrame) {
    log::CapturingLogSink log;
    connectTo({alpha});
    const auto track = hostPublishesScreen();
    currentRoom()->failPublishData(RoomError(RoomError::Case::notConnected));
    render(track);
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    EXPECT_EQ(state().lastDecodedFrameAt, clock.uptime());
    EXPECT_TRUE(log.contains("RemoteConnection", "Screen receipt publish failed: "));
    // The attempt has seen the frame all the same; the next receipt makes the session connected.
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(state().connectionTimeoutTask, nullptr);
    currentRoom()->failPublishData(std::nullopt);
    clock.advance(1s);
    render(track);
    EXPECT_EQ(receiptNumbers(), std::vector<std::uint64_t>{2});
    EXPECT_EQ(connection(), HostConnectionState::connected());
}

TEST_F(Media, TheObserverReportsItsFirstPictureThenOnceASecondOnTheRenderThread) {
    const auto mainThread = std::this_thread::get_id();
    std::atomic<int> reports{0};
    std::atomic<bool> offMain{false};
    ScreenFrameObserver observer(clock, [&](std::uint64_t count) {
        offMain = std::this_thread::get_id() != mainThread;
        reports = static_cast<int>(count);
    });
    std::thread renderThread([&] {
        for (int i = 0; i < 100; ++i) observer.renderFrame(video::I420Frame(16, 16));
    });
    renderThread.join();
    EXPECT_EQ(reports, 1) << "the first picture is reported, then nothing within the second";
    EXPECT_TRUE(offMain);
    clock.advance(1s);
    observer.renderFrame(video::I420Frame(16, 16));
    EXPECT_EQ(reports, 101) << "the count includes the pictures not reported";
}

// MARK: room events

struct RoomEventCase {
    const char *name;
    std::function<void(room::RecordingRoom &)> play;
    HostConnectionState connection;
    const char *status;
    bool mediaFailed;
};

class RoomEvents : public RealSessionTest, public testing::WithParamInterface<RoomEventCase> {};

TEST_P(RoomEvents, OfTheSessionsRoomMoveTheConnection) {
    connectedOverRoom();
    GetParam().play(*currentRoom());
    clock.drain();
    EXPECT_EQ(connection(), GetParam().connection);
    EXPECT_EQ(status(), GetParam().status);
    EXPECT_EQ(state().mediaFailed, GetParam().mediaFailed);
}

const room::RoomParticipant kHostParticipant{"PA_host", "host-ab000000-0000-0000-0000-000000000001"};
const room::RoomParticipant kOther{"PA_other", "client-other"};

INSTANTIATE_TEST_SUITE_P(
    Events, RoomEvents,
    testing::Values(
        RoomEventCase{"TheHostLeaves", [](auto &room) { room.removeRemoteParticipant(kHostParticipant); },
                      HostConnectionState::reconnecting(1), "Connection lost. Checking all connection services…", true},
        RoomEventCase{"AnyParticipantLeaves",
                      [](auto &room) {
                          room.addRemoteParticipant(kOther);
                          room.removeRemoteParticipant(kOther);
                      },
                      HostConnectionState::reconnecting(1), "Connection lost. Checking all connection services…", true},
        RoomEventCase{"TheRoomEnds", [](auto &room) { room.endRoom(RoomError(RoomError::Case::connectionLost)); },
                      HostConnectionState::reconnecting(1), "Connection lost. Checking all connection services…", true},
        RoomEventCase{"TheRoomReconnects", [](auto &room) { room.startReconnecting(); },
                      HostConnectionState::reconnecting(1), "Connection interrupted. LiveKit is reconnecting…", false},
        RoomEventCase{"TheRoomIsBackWithTheTrack",
                      [](auto &room) {
                          room.removeRemoteParticipant(kHostParticipant);
                          room.startReconnecting();
                          room.completeReconnecting();
                      },
                      HostConnectionState::connected(), "Connected to Mac.", false}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Media, AReconnectWithoutATrackOnlyClearsTheMediaFailure) {
    connectTo({alpha});
    currentRoom()->addRemoteParticipant(kHostParticipant);
    currentRoom()->removeRemoteParticipant(kHostParticipant);
    currentRoom()->startReconnecting();
    currentRoom()->completeReconnecting();
    clock.drain();
    EXPECT_FALSE(state().mediaFailed);
    EXPECT_EQ(connection(), HostConnectionState::reconnecting(1));
    EXPECT_EQ(status(), "Connection interrupted. LiveKit is reconnecting…");
}

TEST_F(Media, WhileTheMediaHasFailedNoTrackIsTakenAndNoFrameConfirmed) {
    connectTo({alpha});
    const auto track = hostPublishesScreen();
    currentRoom()->removeRemoteParticipant(kHostParticipant);
    clock.drain();
    ASSERT_TRUE(state().mediaFailed);
    render(track);
    EXPECT_TRUE(receipts().empty());
    EXPECT_EQ(state().lastDecodedFrameAt, std::nullopt);
    const auto later = hostPublishesScreen("TR_later");
    EXPECT_EQ(state().remoteVideoTrack.value(), track);
    EXPECT_EQ(later->rendererCount(), 0u);
    // The attempt gives up at its next look: the host did not show its screen.
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(error(), "This Mac did not respond at its current public endpoint.");
}

TEST_F(Media, EventsThatArriveDuringALocalEndChangeNothing) {
    connectedOverRoom();
    currentRoom()->removeRemoteParticipant(kHostParticipant);  // on its way to the main thread
    Running ending(model->disconnect());
    clock.drain();
    ASSERT_TRUE(ending.done());
    EXPECT_FALSE(state().mediaFailed);
    EXPECT_EQ(connection(), HostConnectionState::offline());
    EXPECT_EQ(status(), "Choose an online Mac.");
}

// MARK: controller profile

struct ProfileCase {
    const char *name;
    std::optional<QString> computerName;
    std::string sent;
};
class Profile : public RealSessionTest, public testing::WithParamInterface<ProfileCase> {};

TEST_P(Profile, GoesToTheHostWhenTheRoomIsJoinedAndWhenAParticipantArrives) {
    computerName.name = GetParam().computerName;
    connectTo({alpha});
    auto profiles = sentOn("controller.profile");
    ASSERT_EQ(profiles.size(), 1u) << "sent once the room is joined";
    EXPECT_EQ(profiles[0].destinations, std::vector<std::string>{hostIdentity(alpha)});
    const auto profile = decodeEnvelope<protocol::ControllerDeviceProfile>(profiles[0].data).payload;
    EXPECT_EQ(profile.family, protocol::ControllerDeviceFamily::mac);
    EXPECT_EQ(profile.displayName, GetParam().sent);
    currentRoom()->addRemoteParticipant(kHostParticipant);
    clock.drain();
    EXPECT_EQ(sentOn("controller.profile").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Names, Profile,
                         testing::Values(ProfileCase{"TheComputersName", QStringLiteral("Ada’s Laptop"),
                                                     "Ada’s Laptop"},
                                         ProfileCase{"WithoutAName", std::nullopt, "Mac"}),
                         [](const auto &info) { return std::string(info.param.name); });

// MARK: direct tunnel

class DirectMedia : public RealSessionTest {
protected:
    std::shared_ptr<room::RemoteVideoTrack> directTrack = std::make_shared<room::RemoteVideoTrack>("direct");
    bool multiplexer = true;

    DirectMedia() {
        prepareTunnel = [this](FakeControllerTunnel &tunnel) {
            tunnel.videoTrack = directTrack;
            tunnel.hasMultiplexer = multiplexer;
        };
    }
    FakeControllerTunnel &tunnel() { return *tunnels.back().tunnel; }
    std::vector<ScreenReceipt> sentOverTunnel(const std::string &label) {
        std::vector<ScreenReceipt> found;
        for (const auto &data : tunnel().sentOn(label)) found.push_back(decodeEnvelope<ScreenReceipt>(data).payload);
        return found;
    }
    void connectDirectly() {
        connectTo({plainAlpha});
        ASSERT_EQ(tunnels.size(), 1u);
        clock.advance(HostConnectionAttempt::kDirectTrackPoll);
    }
};

TEST_F(DirectMedia, TheFirstFrameIsConfirmedOverTheTunnelAndConnects) {
    connectDirectly();
    EXPECT_EQ(stage(), HostConnectionAttempt::kStageWaitingForDirect);
    EXPECT_EQ(state().directVideoTrack.value(), directTrack);
    EXPECT_EQ(directTrack->rendererCount(), 1u);
    render(directTrack);
    EXPECT_EQ(sentOverTunnel("screen.received"), (std::vector<ScreenReceipt>{{"direct-screen", 1}}));
    EXPECT_EQ(connection(), HostConnectionState::connected());
    EXPECT_EQ(status(), "Connected to Mac.");
    EXPECT_TRUE(receipts().empty()) << "nothing goes through the room";
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    EXPECT_EQ(tunnel().sentOn("controller.profile").size(), 1u) << "the profile follows the first frame";
}

TEST_F(DirectMedia, WithoutAMultiplexerTheFrameIsSeenButTheSessionIsNotConnected) {
    multiplexer = false;
    connectDirectly();
    render(directTrack);
    EXPECT_EQ(state().lastDecodedFrameAt, clock.uptime());
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    EXPECT_EQ(status(), "Waiting for the Mac screen…");
}

TEST_F(DirectMedia, LivenessGoesAtMostEveryThreeSecondsAndOnlyWhileFramesCome) {
    connectDirectly();
    render(directTrack);
    clock.advance(HostConnectionAttempt::kFirstFramePoll);  // supervision starts: the first liveness at once
    for (int second = 0; second < 7; ++second) {
        clock.advance(1s);
        render(directTrack);  // a still screen is sent again every second
    }
    auto liveness = sentOverTunnel("screen.still-displayed");
    ASSERT_EQ(liveness.size(), 3u) << "at the start, 3 s and 6 s later";
    EXPECT_EQ(liveness.front(), (ScreenReceipt{"direct-screen", 1}));
    const auto receipts = sentOverTunnel("screen.received");
    for (std::size_t i = 1; i < liveness.size(); ++i) {
        EXPECT_EQ(liveness[i].trackSID, "direct-screen");
        EXPECT_GT(liveness[i].frameNumber, liveness[i - 1].frameNumber) << "the last receipt's number";
        EXPECT_LE(liveness[i].frameNumber, receipts.back().frameNumber);
    }

    // The frames stop: the pass 2 s after the last frame still confirms it, the one 5 s after
    // does not, so the host's receipts go stale as on the room path.
    clock.advance(5s);
    liveness = sentOverTunnel("screen.still-displayed");
    EXPECT_EQ(liveness.size(), 4u);
}

// Pictures that stop on the direct route show as reconnecting, and the next one (the tunnel came
// back within the host's receipt rule) makes the same session connected again. The silence
// counts from the observer's last picture, which its once-a-second reports do not show.
TEST_F(DirectMedia, AnInterruptionShowsUntilTheNextPicture) {
    connectDirectly();
    render(directTrack);
    clock.advance(HostConnectionAttempt::kFirstFramePoll);
    clock.advance(900ms);
    render(directTrack);  // counted, not yet reported
    clock.advance(2400ms);
    EXPECT_EQ(connection(), HostConnectionState::connected()) << "2.5 s after the report, 1.6 s after the picture";
    clock.advance(200ms);
    EXPECT_EQ(connection(), HostConnectionState::reconnecting(1));
    EXPECT_EQ(status(), "Connection interrupted. The direct connection is reconnecting…");

    const auto receipts = sentOverTunnel("screen.received").size();
    clock.advance(5s);
    render(directTrack);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    EXPECT_EQ(status(), "Connected to Mac.");
    EXPECT_EQ(sentOverTunnel("screen.received").size(), receipts + 1);
    EXPECT_EQ(tunnels.size(), 1u);
    EXPECT_EQ(tunnel().stops, 0);
    clock.advance(2400ms);
    EXPECT_EQ(connection(), HostConnectionState::connected()) << "the silence counts anew";
}

}  // namespace
}  // namespace tolvan::controller

// The recording room behaves as the models' tests rely on: scripted answers, held calls that
// a stop token still cancels, the rules of the real room for sending, and events that reach the
// delegate in the call.
#include "async/Cancelled.h"
#include "async/testing/RunTask.h"
#include "room/testing/RecordingRoom.h"

#include <gtest/gtest.h>

namespace tolvan::room {
namespace {

// Tallies delegate calls by kind so a test can compare exact numbers; `ended` keeps only the case
// of the latest disconnect error and stays empty until one comes. The plain ints need no lock
// because the room calls the delegate on the thread that plays the event, here the test's own.
struct Counts final : RoomDelegate {
    int data = 0, connected = 0, disconnected = 0, reconnecting = 0, reconnected = 0, subscribed = 0;
    std::optional<RoomError::Case> ended;
    void roomDidReceiveData(Room &, const RoomParticipant &, const QByteArray &, const std::string &) override { ++data; }
    void roomParticipantDidConnect(Room &, const RoomParticipant &) override { ++connected; }
    void roomParticipantDidDisconnect(Room &, const RoomParticipant &) override { ++disconnected; }
    void roomDidDisconnect(Room &, const RoomError &e) override { ended = e.errorCase(); }
    void roomIsReconnecting(Room &) override { ++reconnecting; }
    void roomDidReconnect(Room &) override { ++reconnected; }
    void roomDidSubscribeTrack(Room &, const RoomParticipant &, const RemoteTrackPublication &) override { ++subscribed; }
};

TEST(RecordingRoom, AnswersConnectAsScriptedAndAHeldConnectStillStops) {
    RecordingRoom room;
    room.failNextConnect(RoomError(RoomError::Case::unauthorized));
    // The scripted failure is used up by this one call: the connects below get past it without any
    // reset.
    EXPECT_THROW(async::runTask(room.connect({}, "ws://h", "t1")), RoomError);
    EXPECT_FALSE(room.isConnected());

    room.holdNextConnect();
    std::stop_source stop;
    // The call runs up to its hold before it returns the task, which is why connectIsHeld() is
    // already true on the next line although nothing has awaited `held` yet.
    auto held = room.connect(stop.get_token(), "ws://h", "t2");
    EXPECT_TRUE(room.connectIsHeld());
    stop.request_stop();
    EXPECT_THROW(async::runTask(std::move(held)), async::Cancelled);
    // Cancelling also clears the hold, so the next one starts from a clean state.
    EXPECT_FALSE(room.connectIsHeld());

    room.holdNextConnect();
    auto completed = room.connect({}, "ws://h", "t3");
    room.completeHeldConnect();
    async::runTask(std::move(completed));
    EXPECT_TRUE(room.isConnected());
    // Failed, cancelled and completed calls are all recorded, in order: "t1", "t2", "t3", so index
    // 2 is the one that joined.
    ASSERT_EQ(room.connectCalls().size(), 3u);
    EXPECT_EQ(room.connectCalls()[2].token, "t3");
}

TEST(RecordingRoom, SendsWhileConnectedOrReliablyWhileReconnectingAndRecordsWhatWasSent) {
    RecordingRoom room;
    // Before connect() even reliable data is refused.
    EXPECT_THROW(room.publishData("x", "t", DataReliability::Reliable), RoomError);
    async::runTask(room.connect({}, "ws://h", "t"));
    room.publishData("receipt", "screen.received", DataReliability::Lossy, {"host-1"});
    room.startReconnecting();
    EXPECT_THROW(room.publishData("x", "t", DataReliability::Lossy), RoomError);
    room.publishData("key up", "control.reliable", DataReliability::Reliable);  // sent once resumed
    room.completeReconnecting();
    // The room is connected again and the data is reliable, so the one byte above kMaxDataBytes is
    // the only ground left for refusing it.
    EXPECT_THROW(room.publishData(QByteArray(Room::kMaxDataBytes + 1, 'x'), "t", DataReliability::Reliable), RoomError);
    // Five calls were made and three threw; refused data leaves no record, so "receipt" is at
    // index 0 and "key up" at index 1.
    ASSERT_EQ(room.sentData().size(), 2u);
    EXPECT_EQ(room.sentData()[0].topic, "screen.received");
    EXPECT_EQ(room.sentData()[0].reliability, DataReliability::Lossy);
    EXPECT_EQ(room.sentData()[0].destinations, std::vector<std::string>{"host-1"});
    EXPECT_EQ(room.sentData()[1].data, "key up");
}

TEST(RecordingRoom, PublishesItsOwnTracksWithSidsAndRecordsCapturedPictures) {
    RecordingRoom room;
    async::runTask(room.connect({}, "ws://h", "t"));
    auto track = room.createVideoTrack("screen-1", TrackSource::ScreenShare, {});
    ASSERT_NE(RecordingRoom::capturerOf(*track), nullptr);
    track->capturer()->capture(video::I420Frame(4, 4), 42);
    EXPECT_EQ(RecordingRoom::capturerOf(*track)->captures().at(0).timestampNs, 42);
    room.setNextTrackSid("TR_screen");
    EXPECT_EQ(async::runTask(room.publishTrack({}, track)).sid, "TR_screen");
    // The scripted sid serves one publication and does not advance the counter, so this second
    // publication of the same track gets "TR_1" and not "TR_2".
    EXPECT_EQ(async::runTask(room.publishTrack({}, track)).sid, "TR_1");
    RecordingRoom other;
    // Joined first, so that the refusal below comes from the track belonging to `room` and not
    // from a missing connection.
    async::runTask(other.connect({}, "ws://h", "t"));
    EXPECT_THROW(async::runTask(other.publishTrack({}, track)), RoomError);
    async::runTask(room.unpublishTrack({"TR_screen", track}));
    EXPECT_EQ(room.unpublishedSids(), std::vector<std::string>{"TR_screen"});
    room.makeTracksWithoutCapturer(true);
    EXPECT_EQ(room.createVideoTrack("screen-2", TrackSource::ScreenShare, {})->capturer(), nullptr);
}

TEST(RecordingRoom, PlaysTheServersEventsToTheDelegateUntilItIsRemoved) {
    RecordingRoom room;
    Counts counts;
    room.setDelegate(&counts);
    const RoomParticipant host{"PA_h", "host-1"};
    // Events can be played without a connect(); this test never joins.
    room.addRemoteParticipant(host);
    room.receiveData(host, "{}", "display.state");
    auto track = room.subscribeTrack(host, "TR_1");
    room.startReconnecting();
    room.completeReconnecting();
    room.removeRemoteParticipant(host);
    room.endRoom(RoomError(RoomError::Case::serverClosed));
    EXPECT_EQ(counts.connected, 1);
    EXPECT_EQ(counts.data, 1);
    EXPECT_EQ(counts.subscribed, 1);
    EXPECT_EQ(counts.reconnecting, 1);
    EXPECT_EQ(counts.reconnected, 1);
    EXPECT_EQ(counts.disconnected, 1);
    EXPECT_EQ(counts.ended, RoomError::Case::serverClosed);
    EXPECT_EQ(track->sid(), "TR_1");
    // The room keeps a raw pointer, and `counts`, declared after `room`, is destroyed before it,
    // so detaching also ends the pointer's use in time. The count staying at 1 below shows that
    // the event no longer arrives.
    room.setDelegate(nullptr);
    room.receiveData(host, "{}", "display.state");
    EXPECT_EQ(counts.data, 1);
}

}  // namespace
}  // namespace tolvan::room

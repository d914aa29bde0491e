// The room server as the agent starts it, with room clients in this process: who may join,
// who sees whom, where data goes, how tracks and frames reach subscribers, what happens when
// a connection is cut, and that a slow subscriber holds no one else up. Runs in a network
// namespace of its own (port 7880 is fixed; the test control listens on 7881).
#include "MediaAccessToken.h"
#include "ParticipantSession.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "httpd/testing/LoopbackHttpClient.h"
#include "httpd/testing/ServiceProcess.h"
#include "media/RoomClientMessage.h"
#include "media/RoomVideoFrame.h"
#include "room/WebSocketRoom.h"
#include "support/MediaServerRun.h"
#include "support/RawRoomSocket.h"
#include "support/RoomEventLog.h"
#include "support/TestPictures.h"
#include "support/TestTokens.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>

namespace tolvan::mediaserver {
namespace {

using namespace std::chrono_literals;
using httpd::testing::LoopbackHttpClient;
using httpd::testing::ServiceProcess;
using room::DataReliability;
using room::RoomError;
using room::TrackSource;
using room::WebSocketRoom;
using testing::FrameLog;
using testing::RawRoomSocket;
using testing::RoomEventLog;
using testing::signToken;
using testing::TokenClaims;
using Kind = RoomEventLog::Kind;

// Handed to the server as its test control port in SetUp(); describe() and control() talk to it.
constexpr std::uint16_t kControlPort = 7881;
const QString kUrl = QStringLiteral("ws://127.0.0.1:7880");

// One participant: its room and what the room told it. The room goes first.
struct Member {
    // Declared before the room and so destroyed after it: the room holds a plain pointer to this
    // log as its delegate.
    std::unique_ptr<RoomEventLog> events = std::make_unique<RoomEventLog>();
    std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
    std::unique_ptr<WebSocketRoom> room;
    // Needs a joined room, since value() throws without a local participant. It reads the room's
    // present state, so a test that compares sids across a resume saves the earlier one first.
    std::string sid() const { return room->localParticipant().value().sid; }
};

// Gives each test a server process and a directory of its own. The ports are fixed, so two of
// these tests cannot run side by side in one network namespace. The server runs on real time,
// while the rooms in this process run on m_clock, whose timers fire only when a test advances it.
// Tests therefore wait for events or poll the test control instead of sleeping.
class MediaRoomTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the generated name over the six X characters, which is why the pattern is
        // a mutable string.
        std::string pattern = (std::filesystem::temp_directory_path() / "media-room-test-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        m_server = testing::startMediaServer(TOLVAN_MEDIA_SERVER_EXECUTABLE, m_dir, kControlPort);
        // A fatal failure in SetUp() keeps the test body from running against a server that did
        // not start.
        ASSERT_TRUE(m_server);
    }
    void TearDown() override {
        // The server stops before its directory is deleted under it.
        m_server.reset();
        std::filesystem::remove_all(m_dir);
    }

    // Builds a participant that is not connected yet. Delegate and frame log are attached before
    // any connect, so that events arriving together with the join answer are recorded too.
    std::unique_ptr<Member> member() {
        auto m = std::make_unique<Member>();
        m->room = std::make_unique<WebSocketRoom>(m_clock);
        m->room->setDelegate(m->events.get());
        m->events->attachToEveryTrack(m->frames);
        return m;
    }
    // Returns once the join is through. A refused join leaves here as a RoomError, so tests that
    // expect a refusal use member() and connect by themselves.
    std::unique_ptr<Member> join(const TokenClaims &claims) {
        auto m = member();
        async::runTask(m->room->connect({}, kUrl, QString::fromStdString(signToken(claims))));
        return m;
    }
    // The default room is the one that describe() looks in by default and that control() has fixed
    // in its path.
    static TokenClaims as(std::string identity, std::string room = "session-1") {
        TokenClaims claims;
        claims.identity = std::move(identity);
        claims.room = std::move(room);
        return claims;
    }
    // An empty `to` addresses everyone else in the room. A RoomError from publishData comes
    // straight out of this call, which the tests of oversized and late data rely on.
    static void send(Member &from, const std::string &text, const std::string &topic = "t",
                     DataReliability reliability = DataReliability::Reliable, std::vector<std::string> to = {}) {
        from.room->publishData(QByteArray::fromStdString(text), topic, reliability, to);
    }
    static std::vector<std::string> received(const Member &m) {
        std::vector<std::string> texts;
        for (const auto &e : m.events->of(Kind::data)) texts.push_back(e.data.toStdString());
        return texts;
    }
    // For an unknown participant the answer is the JSON of the 404, which has no "sid" member; a
    // test can tell by that whether the server still holds the participant.
    nlohmann::json describe(const std::string &identity, const std::string &room = "session-1") {
        return LoopbackHttpClient(kControlPort).request("GET", "/rooms/" + room + "/participants/" + identity).json();
    }
    // Returns the HTTP status: 200 when the participant was found, 404 when not. The default body
    // sets no member, so a plain "drop" stays resumable.
    int control(const std::string &identity, const std::string &action, const std::string &body = "{}") {
        return LoopbackHttpClient(kControlPort)
            .request("POST", "/rooms/session-1/participants/" + identity + "/" + action, {}, body)
            .status;
    }
    // A published screen track of `host` that has had one picture.
    room::LocalTrackPublication publishScreen(Member &host, int step = 0) {
        // The picture is captured before the track is published, so there is already something to
        // encode for the first subscriber. Timestamps are 1000 + step: step 0 gives 1000, step 3
        // gives 1003, and so a received frame tells which picture it came from.
        auto track = host.room->createVideoTrack("screen-69", TrackSource::ScreenShare, {1920, 1080, 15});
        track->capturer()->capture(testing::testPicture(320, 240, step), 1000 + step);
        return async::runTask(host.room->publishTrack({}, track));
    }

    // Test locals are destroyed before the fixture's members, so the clock outlives the rooms that
    // refer to it.
    async::ManualClock m_clock;
    std::string m_dir;
    std::unique_ptr<ServiceProcess> m_server;
};

// MARK: tokens

struct TokenCase {
    const char *name;
    // Spoils one thing in claims that are otherwise good, so that a refusal can only come from
    // that change. It may be empty, as it is for the case that brings its own token.
    std::function<void(TokenClaims &)> change;
    std::string token;  // used instead of the claims when set
};
void PrintTo(const TokenCase &c, std::ostream *os) { *os << c.name; }
class MediaRoomTokens : public MediaRoomTest, public ::testing::WithParamInterface<TokenCase> {};

TEST_P(MediaRoomTokens, AreRefusedWithoutAValidSignatureTimeAndGrant) {
    TokenClaims claims = as("client-1");
    if (GetParam().change) GetParam().change(claims);
    const std::string token = GetParam().token.empty() ? signToken(claims) : GetParam().token;
    auto m = member();
    try {
        async::runTask(m->room->connect({}, kUrl, QString::fromStdString(token)));
        // Reached only when the join went through; FAIL() also returns from the test.
        FAIL() << "joined";
    } catch (const RoomError &e) {
        EXPECT_EQ(e.errorCase(), RoomError::Case::unauthorized);
    }
    EXPECT_FALSE(m->room->localParticipant());
}

// An expiry of -1 lies one second before the signing time. "not.a-token" has two parts where a
// signed token has three. Every case expects the same error, so a client does not learn from it
// which check failed.
INSTANTIATE_TEST_SUITE_P(Rules, MediaRoomTokens, ::testing::Values(
    TokenCase{"SignedWithAnotherSecret", [](TokenClaims &c) { c.secret = "not-the-secret"; }, {}},
    TokenCase{"OfAnUnknownKey", [](TokenClaims &c) { c.key = "tk_unknown"; }, {}},
    TokenCase{"Expired", [](TokenClaims &c) { c.expiresIn = -1; }, {}},
    TokenCase{"NotYetValid", [](TokenClaims &c) { c.notBefore = 600; }, {}},
    TokenCase{"AlgorithmNone", [](TokenClaims &c) { c.algorithm = "none"; }, {}},
    TokenCase{"WithoutVideoGrant", [](TokenClaims &c) { c.withVideoGrant = false; }, {}},
    TokenCase{"WithoutRoomJoin", [](TokenClaims &c) { c.roomJoin = false; }, {}},
    TokenCase{"WithoutRoom", [](TokenClaims &c) { c.room.clear(); }, {}},
    TokenCase{"WithoutIdentity", [](TokenClaims &c) { c.identity.clear(); }, {}},
    TokenCase{"NotAToken", {}, "not.a-token"}),
    [](const auto &info) { return std::string(info.param.name); });

// Signs with the control plane's own class instead of the test helper, so that the two sides are
// shown to agree on the token format and on the meaning of the grants.
TEST_F(MediaRoomTest, TheControlPlanesTokensJoinWithTheirGrants) {
    // The server process checks tokens against real time, so the signing time comes from the
    // system clock and not from m_clock.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const controlplane::MediaAccessToken signer(testing::kApiKey, testing::kApiSecret);
    auto host = member();
    async::runTask(host->room->connect(
        {}, kUrl, QString::fromStdString(signer.sign({"host-1", "session-1", true, true, true}, now))));
    // The first of the three flags is false here and true for the host; it is the one the refused
    // publish below depends on.
    auto client = member();
    async::runTask(client->room->connect(
        {}, kUrl, QString::fromStdString(signer.sign({"client-1", "session-1", false, true, true}, now))));
    EXPECT_EQ(client->room->localParticipant()->identity, "client-1");
    // No waiting is needed: the participants already in the room are known as soon as the join has
    // returned.
    ASSERT_EQ(client->room->remoteParticipants().size(), 1u);
    EXPECT_EQ(client->room->remoteParticipants()[0].identity, "host-1");

    // Creating a track is local and needs no grant; the refusal comes when it is published.
    auto track = client->room->createVideoTrack("screen-1", TrackSource::ScreenShare, {});
    try {
        async::runTask(client->room->publishTrack({}, track));
        FAIL() << "published without the grant";
    } catch (const RoomError &e) {
        EXPECT_EQ(e.errorCase(), RoomError::Case::notPermitted);
    }
}

// MARK: participants

TEST_F(MediaRoomTest, ParticipantsSeeEachOtherInTheirRoomOnly) {
    // Identities are unique per room only, so the two host-1 participants must neither replace nor
    // see each other.
    auto host = join(as("host-1"));
    auto elsewhere = join(as("host-1", "session-2"));  // the same identity in another room
    auto client = join(as("client-1"));

    host->events->waitFor(Kind::participantConnected);
    const auto connected = host->events->of(Kind::participantConnected)[0].participant;
    EXPECT_EQ(connected.identity, "client-1");
    EXPECT_EQ(connected.sid, client->sid());
    ASSERT_EQ(client->room->remoteParticipants().size(), 1u);
    EXPECT_EQ(client->room->remoteParticipants()[0].sid, host->sid());
    EXPECT_TRUE(client->events->of(Kind::participantConnected).empty());  // those already there are listed, not announced

    send(*host, "to everyone");
    client->events->waitFor(Kind::data);
    // The marker proves an absence. It is sent after the first message has reached its receiver,
    // so a copy leaked into session-2 would stand before it in the list.
    auto neighbour = join(as("client-2", "session-2"));
    send(*neighbour, "marker");
    elsewhere->events->waitFor(Kind::data);
    EXPECT_EQ(received(*elsewhere), std::vector<std::string>{"marker"});
    EXPECT_EQ(elsewhere->events->count(Kind::disconnected), 0u);  // not replaced by the host of session-1

    async::runTask(client->room->disconnect());
    host->events->waitFor(Kind::participantDisconnected);
    // Compared with the sid saved at the connect, as an identity alone would not tell two joins
    // apart.
    EXPECT_EQ(host->events->of(Kind::participantDisconnected)[0].participant.sid, connected.sid);
    EXPECT_TRUE(host->room->remoteParticipants().empty());
}

// The newcomer wins: the first connection is told that it was replaced, and the second gets a sid
// of its own. Others see this as a new participant arriving and the old one leaving, not as a
// resume.
TEST_F(MediaRoomTest, ASecondJoinWithTheSameIdentityReplacesTheFirst) {
    auto host = join(as("host-1"));
    auto first = join(as("client-1"));
    auto second = join(as("client-1"));

    first->events->waitFor(Kind::disconnected);
    EXPECT_EQ(first->events->of(Kind::disconnected)[0].error, RoomError::Case::replaced);
    // The host counts two arrivals of client-1, one for each join. The departure has to carry the
    // sid of the first, or the host would take the wrong one off its list.
    host->events->waitFor(Kind::participantConnected, 2);
    host->events->waitFor(Kind::participantDisconnected);
    EXPECT_EQ(host->events->of(Kind::participantDisconnected)[0].participant.sid,
              host->events->of(Kind::participantConnected)[0].participant.sid);
    ASSERT_EQ(host->room->remoteParticipants().size(), 1u);
    EXPECT_EQ(host->room->remoteParticipants()[0].sid, second->sid());
    // The replaced room has ended for good, so sending fails at once in the client.
    EXPECT_THROW(send(*first, "late"), RoomError);
    // Shows that clearing away the first connection did not take the second one with it.
    send(*second, "still here");
    host->events->waitFor(Kind::data);
    EXPECT_EQ(host->events->of(Kind::data)[0].participant.sid, second->sid());
}

// MARK: data

TEST_F(MediaRoomTest, DataGoesToItsDestinationsOnlyAndNeverBackToItsSender) {
    // Each client is addressed by four of the five messages: three go to everyone and one to it
    // alone. The marker comes last, so a message delivered to the wrong client would show up in
    // the lists compared below.
    auto host = join(as("host-1"));
    auto one = join(as("client-1"));
    auto two = join(as("client-2"));

    send(*host, "all, reliably", "control.reliable");
    send(*host, "all, lossy", "input.lossy", DataReliability::Lossy);
    send(*host, "two only", "display.state", DataReliability::Reliable, {"client-2"});
    send(*host, "one only", "display.state", DataReliability::Lossy, {"client-1"});
    send(*host, "marker");
    one->events->waitFor(Kind::data, 4);
    two->events->waitFor(Kind::data, 4);
    EXPECT_EQ(received(*one), (std::vector<std::string>{"all, reliably", "all, lossy", "one only", "marker"}));
    EXPECT_EQ(received(*two), (std::vector<std::string>{"all, reliably", "all, lossy", "two only", "marker"}));
    const auto first = one->events->of(Kind::data)[0];
    EXPECT_EQ(first.topic, "control.reliable");
    EXPECT_EQ(first.participant.identity, "host-1");
    EXPECT_EQ(first.participant.sid, host->sid());

    // By now the host has sent five messages. An echo of any of them would have arrived before
    // this answer and made the list longer.
    send(*one, "back to the host");
    host->events->waitFor(Kind::data);
    EXPECT_EQ(received(*host), std::vector<std::string>{"back to the host"});  // none of its own
}

TEST_F(MediaRoomTest, LargeDataArrivesWholeUpToTheLimit) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    std::string large(128 * 1024, '\0');
    // Gives the bytes 0, 7, 14 and so on up to 250, starting over every 251 bytes. That period
    // does not divide a power of two, so a block that is lost, repeated or shifted changes the
    // content. Zero bytes and bytes above 127 are included.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    // Exactly the limit has to pass; one byte more, below, is refused on the sending side before
    // anything reaches the server.
    const std::string largest(room::Room::kMaxDataBytes, 'x');
    send(*host, large, "clipboard.command");
    send(*host, largest, "clipboard.command");
    client->events->waitFor(Kind::data, 2);
    EXPECT_EQ(received(*client), (std::vector<std::string>{large, largest}));
    try {
        send(*host, largest + "!");
        FAIL() << "sent more than a room message holds";
    } catch (const RoomError &e) {
        EXPECT_EQ(e.errorCase(), RoomError::Case::tooLarge);
    }
}

TEST_F(MediaRoomTest, TheServerStampsTheSenderAndDropsDataWithoutTheGrant) {
    auto host = join(as("host-1"));
    // Raw sockets send hand-written JSON, which allows members that the real client would not
    // write.
    RawRoomSocket impostor(7880);
    ASSERT_TRUE(impostor.join(signToken(as("client-1"))));
    TokenClaims mute = as("client-2");
    // The join itself still succeeds with this token; only the data sent afterwards is dropped.
    mute.canPublishData = false;
    RawRoomSocket silenced(7880);
    ASSERT_TRUE(silenced.join(signToken(mute)));

    // Members the server does not read are no way to speak for someone else.
    const std::string payload = "ZmFrZQ";  // "fake"
    silenced.sendText(R"({"type":"data","topic":"t","reliable":true,"destinations":[],"payload":")" + payload + "\"}");
    impostor.sendText(R"({"type":"data","topic":"t","reliable":true,"destinations":[],"payload":")" + payload +
                      R"(","from":"host-2","fromSid":"PA_forged"})");
    host->events->waitFor(Kind::data);
    const auto events = host->events->of(Kind::data);
    // Both sockets sent the same payload, so the count and the sender's identity together show
    // that only the permitted one got through.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].participant.identity, "client-1");
    EXPECT_NE(events[0].participant.sid, "PA_forged");
    EXPECT_EQ(events[0].data, "fake");
}

// MARK: tracks

TEST_F(MediaRoomTest, PublisherAndSubscribersAgreeOnTheTrackSidAndFramesArriveDecoded) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    const auto publication = publishScreen(*host, 0);
    // Searching backwards from position 0 can match only at the start, so 0 means that the sid
    // begins with the prefix.
    EXPECT_EQ(publication.sid.rfind("TR_", 0), 0u);

    client->events->waitFor(Kind::subscribed);
    const auto subscribed = client->events->of(Kind::subscribed)[0];
    // The publisher learns the sid from the answer to its publish and the subscriber from its own
    // event; the two must match for frames to find their track.
    EXPECT_EQ(subscribed.publication.sid, publication.sid);
    EXPECT_EQ(subscribed.publication.name, "screen-69");
    EXPECT_EQ(subscribed.publication.source, TrackSource::ScreenShare);
    EXPECT_EQ(subscribed.publication.options, (room::VideoCaptureOptions{1920, 1080, 15}));
    EXPECT_EQ(subscribed.participant.sid, host->sid());

    client->frames->waitForPicture(1000);
    // Waiting for each picture before capturing the next keeps the encoder from skipping one. The
    // last step, 5, carries timestamp 1005.
    for (int step = 1; step <= 5; ++step) {
        publication.track->capturer()->capture(testing::testPicture(320, 240, step), 1000 + step);
        client->frames->waitForPicture(1000 + step);
    }
    const auto frames = client->frames->frames();
    EXPECT_EQ(frames.front().width, 320);
    EXPECT_EQ(frames.front().height, 240);
    EXPECT_EQ(frames.front().timestampNs, 1000);
    EXPECT_EQ(frames.back().timestampNs, 1005);

    async::runTask(host->room->unpublishTrack(publication));
    publication.track->capturer()->capture(testing::testPicture(320, 240, 9), 2000);
    // Travels on the host's connection after the unpublish, so when it arrives the server has
    // already handled the unpublish and the subscription count is final.
    send(*host, "marker");
    client->events->waitFor(Kind::data);
    EXPECT_EQ(describe("client-1")["subscriptions"].size(), 0u);
}

TEST_F(MediaRoomTest, ScreensOfOddSizeArriveAtTheirSizeInEveryCodec) {
    // H.264 codes whole chroma samples: an odd picture travels a pixel larger and is cropped back.
    for (const auto codec : {video::VideoCodec::h264, video::VideoCodec::vp8}) {
        SCOPED_TRACE(std::string(video::nameOf(codec)));
        // join() takes no encoder options, so the host is put together here. It gets no event log
        // because it only publishes.
        WebSocketRoom::Options options;
        options.encoder.codec = codec;
        auto host = std::make_unique<Member>();
        host->room = std::make_unique<WebSocketRoom>(m_clock, options);
        async::runTask(host->room->connect({}, kUrl, QString::fromStdString(signToken(as("host-1")))));
        auto client = join(as("client-1"));
        // At 321x179 both sides are odd: the coded H.264 picture is 322x180, and the subscriber
        // must still see 321x179.
        auto track = host->room->createVideoTrack("screen-69", TrackSource::ScreenShare, {321, 179, 15});
        track->capturer()->capture(testing::testPicture(321, 179, 0), 1000);
        const auto publication = async::runTask(host->room->publishTrack({}, track));
        client->frames->waitForPicture(1000);
        EXPECT_EQ(client->frames->frames().back().width, 321);
        EXPECT_EQ(client->frames->frames().back().height, 179);
        // Both leave properly, so that the next codec starts in an empty room instead of replacing
        // participants that are still there.
        async::runTask(client->room->disconnect());
        async::runTask(host->room->disconnect());
    }
}

TEST_F(MediaRoomTest, ATrackInACodecTheViewerCannotDecodeIsRefusedWithItsReason) {
    using protocol::RoomClientMessage;
    // A raw socket can announce a codec without having an encoder for it. The server passes the
    // announcement on, and it is the viewer's side that finds it cannot decode the track.
    RawRoomSocket publisher(7880);
    ASSERT_TRUE(publisher.join(signToken(as("host-1"))));
    auto client = join(as("client-1"));
    publisher.sendText(RoomClientMessage{RoomClientMessage::PublishTrack{"c1", "screen-1",
                                                                         protocol::RoomTrackSource::screenShare,
                                                                         1920, 1080, 30, "av1"}}
                           .write());
    client->events->waitFor(Kind::subscribed);
    const auto subscribed = client->events->of(Kind::subscribed)[0].publication;
    // The subscription is still reported, with no track and with the reason in its place, so that
    // the viewer can be shown why there is no picture.
    EXPECT_EQ(subscribed.track, nullptr);
    ASSERT_TRUE(subscribed.refusal);
    EXPECT_EQ(subscribed.refusal->errorCase(), RoomError::Case::unsupportedCodec);
    EXPECT_STREQ(subscribed.refusal->userText(),
                 "The other computer sends its screen in a video format that this computer cannot show.");
}

TEST_F(MediaRoomTest, ALateSubscriberOfAStillScreenGetsAKeyframe) {
    auto host = join(as("host-1"));
    auto early = join(as("client-1"));
    const auto publication = publishScreen(*host, 0);
    // Three more pictures reach the early subscriber, so the stream is well past its first
    // keyframe when the late one joins.
    for (int step = 1; step <= 3; ++step) {
        publication.track->capturer()->capture(testing::testPicture(320, 240, step), 1000 + step);
        early->frames->waitForPicture(1000 + step);
    }
    // Nothing changes on the screen from here on: the late subscriber's frame is the last
    // picture, encoded again as a keyframe when the server asks for one.
    auto late = join(as("client-2"));
    late->events->waitFor(Kind::subscribed);
    EXPECT_EQ(late->events->of(Kind::subscribed)[0].publication.sid, publication.sid);
    late->frames->waitFor(1);
    // 1003 is the picture of step 3, the last one captured. A decoder can only start at a
    // keyframe, so without the request the late subscriber would stay blank until the screen
    // changed.
    EXPECT_EQ(late->frames->frames()[0].timestampNs, 1003);
}

// MARK: kick, drop, resume

TEST_F(MediaRoomTest, AKickedParticipantLeavesTheRoom) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    EXPECT_EQ(control("client-1", "kick"), 200);
    client->events->waitFor(Kind::disconnected);
    EXPECT_EQ(client->events->of(Kind::disconnected)[0].error, RoomError::Case::removed);
    host->events->waitFor(Kind::participantDisconnected);
    // The first kick has already removed the participant, so the second finds nobody.
    EXPECT_EQ(control("client-1", "kick"), 404);
    // A removal is final: the client must not take it for a lost connection and try to come back.
    EXPECT_EQ(client->events->count(Kind::reconnecting), 0u);
}

TEST_F(MediaRoomTest, ADroppedConnectionResumesUnseenWithItsTracksAndData) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    const auto publication = publishScreen(*host, 0);
    client->frames->waitFor(1);
    const std::string sid = client->sid();

    // The body is left at its default, so the server keeps the participant for a resume.
    EXPECT_EQ(control("client-1", "drop"), 200);
    client->events->waitFor(Kind::reconnected);
    EXPECT_EQ(client->events->count(Kind::reconnecting), 1u);
    // The same sid shows that this was a resume; a fresh join would have brought a new one.
    EXPECT_EQ(client->sid(), sid);

    send(*client, "after the resume");
    host->events->waitFor(Kind::data);
    // Checked after data from the client has arrived, so a departure announced during the gap
    // would already be in the log.
    EXPECT_EQ(host->events->count(Kind::participantDisconnected), 0u);
    EXPECT_EQ(host->events->count(Kind::participantConnected), 1u);  // the first join only
    send(*host, "to the resumed");
    client->events->waitFor(Kind::data);
    publication.track->capturer()->capture(testing::testPicture(320, 240, 7), 3000);
    client->frames->waitForPicture(3000);
    // The subscription outlived the cut: the new picture arrives on the same track, without a
    // second announcement.
    EXPECT_EQ(client->events->count(Kind::subscribed), 1u);
}

// A participant whose connection ended without a leave, with its resume key.
struct Dropped {
    std::string resumeKey;
};
// The socket is destroyed on return without having sent a leave, which the server takes for a
// dropped connection. If the join fails the key is empty, so callers assert that it is not before
// they go on.
Dropped joinAndDrop(const std::string &identity) {
    TokenClaims claims;
    claims.identity = identity;
    RawRoomSocket socket(7880);
    const auto joined = socket.join(signToken(claims));
    if (!joined || !std::holds_alternative<protocol::RoomServerMessage::Joined>(joined->body)) return {};
    return {std::get<protocol::RoomServerMessage::Joined>(joined->body).resume};
}

TEST_F(MediaRoomTest, ReliableDataForADroppedParticipantWaitsInOrderForItsResume) {
    using protocol::RoomServerMessage;
    auto host = join(as("host-1"));
    auto witness = join(as("client-2"));
    const Dropped dropped = joinAndDrop("client-1");
    ASSERT_FALSE(dropped.resumeKey.empty());
    // The server notices the closed socket in its own time. Data sent before that would go to the
    // old connection instead of being held, so the test asks until the participant counts as away.
    while (describe("client-1")["connected"].get<bool>()) {
    }

    for (const char *text : {"one", "two", "three"}) send(*host, text, "t", DataReliability::Reliable, {"client-1"});
    // Lossy data is not kept for a participant that is away. Had it been held, it would come
    // fourth in the payloads below and the comparison would fail.
    send(*host, "lossy", "t", DataReliability::Lossy, {"client-1"});
    send(*host, "marker", "t", DataReliability::Reliable, {"client-2"});
    witness->events->waitFor(Kind::data);  // the server has routed everything before it

    RawRoomSocket resumed(7880);
    // A resume is a join that also carries the key from the first join's answer; the token is
    // presented again with it.
    resumed.sendText(protocol::RoomClientMessage{
        protocol::RoomClientMessage::Join{1, signToken(as("client-1")), dropped.resumeKey}}.write());
    const auto answer = resumed.readServerMessage();
    ASSERT_TRUE(answer && std::holds_alternative<RoomServerMessage::Joined>(answer->body)) << (answer ? answer->write() : "");
    EXPECT_TRUE(std::get<RoomServerMessage::Joined>(answer->body).resumed);
    send(*host, "after the resume", "t", DataReliability::Reliable, {"client-1"});
    std::vector<std::string> payloads;
    // Messages of other types may come in between and are passed over. Of the four payloads, three
    // were held and one was sent after the resume, so their order also shows that held data goes
    // out before new data.
    while (payloads.size() < 4) {
        const auto message = resumed.readServerMessage();
        ASSERT_TRUE(message);
        if (const auto *data = std::get_if<RoomServerMessage::Data>(&message->body)) payloads.push_back(data->payload);
    }
    EXPECT_EQ(payloads, (std::vector<std::string>{"one", "two", "three", "after the resume"}));
    // Delivered data is released and no longer counts towards what the server holds for the
    // participant.
    EXPECT_EQ(describe("client-1")["heldDataBytes"].get<int>(), 0);
}

TEST_F(MediaRoomTest, ADroppedParticipantWhoseHeldDataOverflowsEndsAtOnce) {
    auto host = join(as("host-1"));
    auto witness = join(as("client-2"));
    const Dropped dropped = joinAndDrop("client-1");
    ASSERT_FALSE(dropped.resumeKey.empty());
    while (describe("client-1")["connected"].get<bool>()) {
    }
    // More than the server holds for a participant that is away, long before its window closes.
    const std::string large(room::Room::kMaxDataBytes, 'x');
    // Sixteen messages of the largest size permitted, all reliable, so none may be dropped
    // silently. The server ends the participant instead of leaving a gap in its data.
    for (int i = 0; i < 16; ++i) send(*host, large, "clipboard.command", DataReliability::Reliable, {"client-1"});
    send(*host, "marker", "t", DataReliability::Reliable, {"client-2"});
    witness->events->waitFor(Kind::data);
    // With the participant gone, the answer is the error body, which has no sid.
    EXPECT_FALSE(describe("client-1").contains("sid"));
    host->events->waitFor(Kind::participantDisconnected);

    RawRoomSocket resumed(7880);
    resumed.sendText(protocol::RoomClientMessage{
        protocol::RoomClientMessage::Join{1, signToken(as("client-1")), dropped.resumeKey}}.write());
    const auto answer = resumed.readServerMessage();
    ASSERT_TRUE(answer);
    // The token is still good, but a join with a key that no longer matches is refused and not
    // turned into a fresh join: the client would otherwise believe that it had missed nothing.
    EXPECT_EQ(answer->write(), protocol::RoomServerMessage{
                                   protocol::RoomServerMessage::Refused{protocol::RoomRefusal::resumeRefused}}.write());
}

TEST_F(MediaRoomTest, AResumeTheServerRefusesEndsTheRoom) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    // The server forgets the participant, but the client sees an ordinary cut. It therefore tries
    // to resume once and learns only from the refusal that its place is gone.
    EXPECT_EQ(control("client-1", "drop", R"({"resumable":false})"), 200);
    client->events->waitFor(Kind::disconnected);
    EXPECT_EQ(client->events->count(Kind::reconnecting), 1u);
    // m_clock is not advanced in this test, so it is the refusal that ends the room and not the
    // end of the resume window.
    EXPECT_EQ(client->events->of(Kind::disconnected)[0].error, RoomError::Case::connectionLost);
    host->events->waitFor(Kind::participantDisconnected);
    EXPECT_THROW(send(*client, "x"), RoomError);
}

TEST_F(MediaRoomTest, WithTheServerGoneTheRoomEndsWhenTheResumeWindowCloses) {
    auto client = join(as("client-1"));
    // Killed, so that no farewell reaches the client and every later attempt to connect fails.
    m_server->kill();
    client->events->waitFor(Kind::reconnecting);
    async::runUntil([&] { return m_clock.pendingTimers() > 0; });  // the window, and a next attempt
    // The client's window is 10 seconds. After 9 it must still be trying, and the tenth closes it.
    // Advancing before the timers exist would not count towards the window, hence the wait above.
    m_clock.advance(9s);
    EXPECT_EQ(client->events->count(Kind::disconnected), 0u);
    m_clock.advance(1s);
    client->events->waitFor(Kind::disconnected);
    EXPECT_EQ(client->events->of(Kind::disconnected)[0].error, RoomError::Case::connectionLost);
}

TEST_F(MediaRoomTest, PausedMediaHoldsFramesBackUntilItResumes) {
    auto host = join(as("host-1"));
    auto client = join(as("client-1"));
    const auto publication = publishScreen(*host, 0);
    client->frames->waitFor(1);
    EXPECT_EQ(control("client-1", "media", R"({"paused":true})"), 200);
    // Read once the pause has been confirmed, so the count should stand still from here on.
    const auto sentBefore = describe("client-1")["videoFramesSent"].get<int>();
    for (int step = 1; step <= 3; ++step) {
        publication.track->capturer()->capture(testing::testPicture(320, 240, step), 1000 + step);
    }
    send(*host, "marker");  // after the frames the encoder made of those pictures
    client->events->waitFor(Kind::data);
    // The marker got through while the frames did not: a pause holds back video only, and data
    // keeps flowing.
    EXPECT_EQ(describe("client-1")["videoFramesSent"].get<int>(), sentBefore);

    EXPECT_EQ(control("client-1", "media", R"({"paused":false})"), 200);
    client->frames->waitForPicture(1003);  // a keyframe of the last picture
    // Pictures 1001 and 1002 are skipped for good. Only the latest state of the screen matters
    // after a pause, so nothing is replayed.
    for (const auto &frame : client->frames->frames()) EXPECT_TRUE(frame.timestampNs == 1000 || frame.timestampNs == 1003);
}

// MARK: backpressure

std::string frameMessage(const std::string &sid, int index, bool keyframe, std::size_t size) {
    std::string payload(size, '\0');
    std::memcpy(payload.data(), &index, sizeof index);
    return protocol::RoomVideoFrame{sid, keyframe, 1920, 1080, index, 0}.writeHeader() + payload;
}

// The counterpart of frameMessage(): skips the header and reads the index back in the same byte
// order, as both run in this process.
int indexOf(const std::string &message) {
    const auto frame = protocol::RoomVideoFrame::read(message);
    int index = 0;
    std::memcpy(&index, message.data() + frame.payloadOffset, sizeof index);
    return index;
}

TEST_F(MediaRoomTest, ASlowSubscriberLosesFramesToItsNextKeyframeAndStallsNoOne) {
    using protocol::RoomClientMessage;
    using protocol::RoomServerMessage;
    RawRoomSocket publisher(7880);
    ASSERT_TRUE(publisher.join(signToken(as("host-1"))));
    RawRoomSocket fast(7880);
    ASSERT_TRUE(fast.join(signToken(as("client-1"))));
    // Reads nothing until the stream below is over, so that what is sent to it has to pile up in
    // the server.
    RawRoomSocket slow(7880, 16 * 1024);
    ASSERT_TRUE(slow.join(signToken(as("client-2"))));
    const std::string sid = publisher.publishScreenTrack().value_or("");
    ASSERT_FALSE(sid.empty());

    // A stream at the pace the fast subscriber takes it, while the slow one reads nothing.
    constexpr int kFrames = 60;
    constexpr std::size_t kFrameBytes = 200 * 1024;
    // Every tenth frame is a keyframe: 0, 10, 20 and so on up to 50. The 60 frames of 200 KiB come
    // to nearly 12 MiB, far more than the slow subscriber's queue may hold.
    for (int i = 0; i < kFrames; ++i) {
        publisher.sendBinary(frameMessage(sid, i, i % 10 == 0, kFrameBytes));
        std::optional<RawRoomSocket::Message> message;
        // Text messages are skipped. The next frame is sent only when this one has reached the
        // fast subscriber, so a server that waited for the slow one would run into the 20 second
        // limit.
        do {
            message = fast.read(20s);
            ASSERT_TRUE(message) << "the fast subscriber did not get frame " << i;
        } while (!message->binary);
        ASSERT_EQ(indexOf(message->payload), i);
    }

    const auto slowState = describe("client-2");
    EXPECT_GT(slowState["videoFramesDropped"].get<int>(), 0);
    // The queue may pass its limit by the frame that was accepted last, and the extra 1024 bytes
    // leave room for headers and small messages.
    EXPECT_LE(slowState["queuedBytes"].get<qint64>(),
              ParticipantSession::kVideoQueueBytes + static_cast<qint64>(kFrameBytes) + 1024);
    // The slow subscriber's queue is full at this point: the five lossy messages are dropped and
    // counted, while the reliable one is queued behind the frames.
    for (int i = 0; i < 5; ++i) {
        publisher.sendText(RoomClientMessage{RoomClientMessage::SendData{"input.lossy", false, {"client-2"}, "lossy"}}.write());
    }
    publisher.sendText(RoomClientMessage{RoomClientMessage::SendData{"t", true, {"client-2"}, "reliable"}}.write());
    // The server reads them when it reads them: ask until it has.
    while (describe("client-2")["lossyDataDropped"].get<int>() < 5) {
    }

    // The slow one reads again: what was queued, then, once it drained, the keyframe that the
    // server asked the publisher for.
    std::vector<int> slowIndices;
    std::vector<std::string> slowData;
    // The reliable message was queued last, so reading up to it collects every frame that was
    // queued before it.
    while (slowData.empty()) {
        const auto message = slow.read(20s);
        ASSERT_TRUE(message);
        if (message->binary) {
            slowIndices.push_back(indexOf(message->payload));
        } else if (const auto m = RoomServerMessage::read(message->payload);
                   const auto *data = std::get_if<RoomServerMessage::Data>(&m.body)) {
            slowData.push_back(data->payload);
        }
    }
    EXPECT_EQ(slowData, std::vector<std::string>{"reliable"});
    ASSERT_FALSE(slowIndices.empty());
    // The frames run from 0 without a gap. If frame 7 were the first one dropped and keyframe 10
    // were queued after it, index 10 would turn up in position 7. Instead the video stops at the
    // first loss until the queue has drained.
    for (std::size_t i = 0; i < slowIndices.size(); ++i) EXPECT_EQ(slowIndices[i], static_cast<int>(i));
    bool asked = false;
    // The publisher may have other messages waiting, so they are read past until the request for a
    // keyframe appears.
    while (!asked) {
        const auto message = publisher.readServerMessage();
        ASSERT_TRUE(message);
        asked = std::holds_alternative<RoomServerMessage::KeyframeRequested>(message->body);
    }
    // Frame 1000 is no keyframe and cannot be decoded without the frames that were dropped, so the
    // server must withhold it even though the queue has room again.
    publisher.sendBinary(frameMessage(sid, 1000, false, 1000));  // builds on what the slow one lacks
    publisher.sendBinary(frameMessage(sid, 1001, true, 1000));
    for (;;) {
        const auto message = slow.read(20s);
        ASSERT_TRUE(message);
        if (!message->binary) continue;
        // The first binary message after the drain has to be the keyframe; index 1000 here would
        // mean that an undecodable frame had been let through.
        EXPECT_EQ(indexOf(message->payload), 1001);
        break;
    }
}

}  // namespace
}  // namespace tolvan::mediaserver

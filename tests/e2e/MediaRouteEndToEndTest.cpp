// A media room through the agent's route changes: rooms joined on the direct-peer route with the
// control plane's tokens carry data and the screen; when the agent moves the media server to the
// public route, its participants are told that the server closed, and new rooms join the new
// server and carry both again; and so on back to the direct-peer route.
#include "AgentHarness.h"
#include "MediaAccessToken.h"
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "room/WebSocketRoom.h"
#include "support/RoomEventLog.h"
#include "support/TestPictures.h"

#include <gtest/gtest.h>

namespace tolvan::agent::harness {
namespace {

using mediaserver::testing::FrameLog;
using mediaserver::testing::RoomEventLog;
using Kind = RoomEventLog::Kind;

// The agent gets this pair in its environment and the test signs tokens with it. The two must
// match, or the media server would refuse every join.
constexpr const char *kApiKey = "tk_0123456789abcdef01234567";
const std::string kApiSecret(64, 'a');

struct Member {
    std::unique_ptr<RoomEventLog> events = std::make_unique<RoomEventLog>();
    std::shared_ptr<FrameLog> frames = std::make_shared<FrameLog>();
    // Declared last, the room is destroyed first, while the event log it reports to still exists.
    std::unique_ptr<room::WebSocketRoom> room;
};

std::unique_ptr<Member> join(async::Clock &clock, const controlplane::MediaGrant &grant) {
    // The token needs the real time, because the media server is another process and checks it
    // against its own clock. The clock passed in is the manual one and says nothing about that.
    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    auto m = std::make_unique<Member>();
    m->room = std::make_unique<room::WebSocketRoom>(clock);
    // Both are attached before connecting, so whatever the server reports during the join is
    // recorded.
    m->room->setDelegate(m->events.get());
    m->events->attachToEveryTrack(m->frames);
    const std::string token = controlplane::MediaAccessToken(kApiKey, kApiSecret).sign(grant, now);
    async::runTask(m->room->connect({}, QStringLiteral("ws://127.0.0.1:7880"), QString::fromStdString(token)));
    return m;
}

// The host publishes its screen and sends a message; the controller sees both.
void expectASession(async::Clock &clock, std::unique_ptr<Member> &host, std::unique_ptr<Member> &controller,
                    std::int64_t stamp) {
    // Fresh members replace those of the round before, so their logs hold only this round's
    // events. The grants differ in the third value, which is true just for the host, the one that
    // publishes.
    host = join(clock, {"host-1", "session-1", true, true, true});
    controller = join(clock, {"client-1", "session-1", false, true, true});
    auto track = host->room->createVideoTrack("screen-1", room::TrackSource::ScreenShare, {});
    // This is the only picture captured, and it is captured before the track is published. It must
    // still reach the controller, which recognises it by its stamp.
    track->capturer()->capture(mediaserver::testing::testPicture(320, 240, 1), stamp);
    const auto publication = async::runTask(host->room->publishTrack({}, track));
    controller->frames->waitForPicture(stamp);
    host->room->publishData("display.state", "display.state", room::DataReliability::Reliable, {"client-1"});
    controller->events->waitFor(Kind::data);
    // The sid the controller saw has to be the one the host was given, so the picture came through
    // this very publication.
    EXPECT_EQ(controller->events->of(Kind::subscribed).at(0).publication.sid, publication.sid);
}

TEST(MediaRouteEndToEnd, RoomsWorkOnEveryRouteAndHearWhenTheServerMoves) {
    TempDir data;
    const std::map<std::string, std::string> environment{
        {"TOLVAN_REMOTE_BUNDLE_ROOT", TOLVAN_BUNDLE_DIR},
        {"TOLVAN_REMOTE_DATA_DIR", data.path() + "/host-services"},
        {"LIVEKIT_API_KEY", kApiKey},
        {"LIVEKIT_API_SECRET", kApiSecret},
        {"PAIRING_HASH_KEY", std::string(64, 'b')},
        {"HOST_RECOVERY_KEY", std::string(64, 'c')},
        {"TMPDIR", data.path()}};
    AgentProcess agent({}, environment);
    ASSERT_EQ(agent.readLine(), R"({"ready":true})");
    // Nothing in the test moves this clock on, so what it waits for has to come from the server
    // and not from a timer running out.
    async::ManualClock clock;
    std::unique_ptr<Member> host;
    std::unique_ptr<Member> controller;

    ASSERT_EQ(agent.request(R"({"command":"direct-peer-route"})"), R"({"restarted":true})");
    expectASession(clock, host, controller, 1000);

    const std::string route = protocol::dumpJson(protocol::Json{{"command", "route"},
                                                                {"publicIPv4", "203.0.113.7"},
                                                                {"privateIPv4", "192.168.1.20"},
                                                                {"liveKitTCPPort", "30001"},
                                                                {"liveKitUDPPort", "40001"}});
    ASSERT_EQ(agent.request(route), R"({"restarted":true})");
    for (const auto *member : {host.get(), controller.get()}) {
        // The log is read only after the wait, as the first entry does not exist before. The
        // reason matters too: a server that closes is reported differently from a connection that
        // just fails.
        member->events->waitFor(Kind::disconnected);
        EXPECT_EQ(member->events->of(Kind::disconnected)[0].error, room::RoomError::Case::serverClosed);
    }
    expectASession(clock, host, controller, 2000);

    ASSERT_EQ(agent.request(R"({"command":"direct-peer-route"})"), R"({"restarted":true})");
    controller->events->waitFor(Kind::disconnected);
    expectASession(clock, host, controller, 3000);

    // The rooms go while the media server is still running, before the end of input makes the
    // agent stop it.
    host.reset();
    controller.reset();
    agent.closeInput();
    EXPECT_EQ(agent.waitForExit(), 0);
}

}  // namespace
}  // namespace tolvan::agent::harness

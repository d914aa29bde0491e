#include "SessionFixture.h"

#include "account/RegisteredHostEndpoint.h"
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"

namespace tolvan::controller {
namespace {

using protocol::HostConnectionState;

class CountingRenderer final : public room::VideoRenderer {
public:
    void renderFrame(const video::I420Frame &) override {}
};

class Lifecycle : public SessionTest {
protected:
    const protocol::Uuid thisMac = testUuid(9);

    void cacheDirectory(const std::string &userID, const std::vector<account::RegisteredHostEndpoint> &hosts) {
        defaults.setData(QString::fromStdString("host-directory:" + userID),
                         QByteArray::fromStdString(protocol::dumpJson(protocol::encode(hosts))));
    }
    static account::RegisteredHostEndpoint endpoint(protocol::Uuid id, std::string name) {
        return {*protocol::Url::parse("https://" + name + ".example"), id, name};
    }
    std::size_t profileSyncs() const {
        std::size_t n = 0;
        for (const auto &r : http->requests) n += r.url.endsWith("/v1/me/profile/sync") ? 1 : 0;
        return n;
    }
};

TEST_F(Lifecycle, StartShowsTheCachedMacsOfflineWhileTheProfileSyncAndTheRefreshRun) {
    model->setExcludedHostID(thisMac);
    cacheDirectory("user-1", {endpoint(testUuid(3), "gamma"), endpoint(thisMac, "self"), endpoint(testUuid(1), "alpha"),
                              endpoint(testUuid(3), "gamma-again")});
    http->holdNext();
    Running starting(model->start("user-1"));
    clock.drain();

    ASSERT_TRUE(http->isHolding()) << "the profile sync is on its way";
    EXPECT_TRUE(state().hasResolvedClientIdentity.value());
    EXPECT_FALSE(state().hasResolvedHostAvailability.value());
    EXPECT_EQ(status(), "Loading online Macs…");
    EXPECT_EQ(connection(), HostConnectionState::offline());
    const auto &offline = state().hostAvailability.value().offline;
    ASSERT_EQ(offline.size(), 2u) << "this Mac is left out and a repeated id counts once";
    EXPECT_EQ(offline[0].hostDeviceId, testUuid(3));
    EXPECT_EQ(offline[0].displayName, "gamma");
    EXPECT_EQ(offline[0].lastSeenAt, distantPast());
    EXPECT_EQ(offline[0].endpoint, protocol::Url::parse("https://gamma.example"));
    EXPECT_EQ(offline[0].isBusy, std::nullopt);
    EXPECT_EQ(offline[1].hostDeviceId, testUuid(1));
    EXPECT_TRUE(state().hostAvailability.value().online.empty());
    EXPECT_EQ(state().hostDirectory.size(), 3u) << "this Mac's own entry stays in the directory";
    EXPECT_TRUE(directory->calls().refreshes.empty());

    http->releaseHeld();
    clock.drain();
    EXPECT_TRUE(starting.done());
    EXPECT_EQ(directory->calls().refreshes, std::vector<bool>{false});
    EXPECT_EQ(state().directoryError.value(), std::nullopt);
    EXPECT_EQ(http->requests.at(0).method, "POST");
    EXPECT_EQ(http->requests.at(0).url, "https://account.example/tolvanRemoteAccess/v1/me/profile/sync");
}

TEST_F(Lifecycle, AStartForTheUserAlreadyServedChangesNothing) {
    signIn("user-1");
    model->setSelectedHostID(testUuid(1));
    signIn("user-1");
    EXPECT_EQ(profileSyncs(), 1u);
    EXPECT_EQ(directory->calls().refreshes.size(), 1u);
    EXPECT_EQ(state().selectedHostID.value(), testUuid(1));
}

TEST_F(Lifecycle, AStartAfterASignOutOfTheSameUserRunsAgain) {
    signIn("user-1");
    async::runTask(model->resetForSignOut());
    signIn("user-1");
    EXPECT_EQ(profileSyncs(), 2u);
    EXPECT_EQ(directory->calls().refreshes.size(), 2u);
    EXPECT_TRUE(state().hasResolvedClientIdentity.value());
}

TEST_F(Lifecycle, AnEmptyCacheAndAFailingProfileSyncStillLeadToARefresh) {
    http->answer = [](const http::HttpRequest &) {
        return http::HttpResponse{403, {}, R"({"reason":"Profile sync is not allowed."})"};
    };
    signIn("user-1");
    EXPECT_TRUE(state().hostAvailability.value().offline.empty());
    EXPECT_EQ(state().directoryError.value(), "Profile sync is not allowed.");
    EXPECT_EQ(directory->calls().refreshes, std::vector<bool>{false});
}

TEST_F(Lifecycle, AProfileSyncFailureOfAnEarlierStartDoesNotReachTheNextUser) {
    http->answer = [](const http::HttpRequest &) { return http::HttpResponse{403, {}, R"({"reason":"Refused."})"}; };
    http->holdNext();
    user.id = "user-1";
    Running first(model->start("user-1"));
    clock.drain();
    ASSERT_TRUE(http->isHolding());
    http->answer = [](const http::HttpRequest &) { return http::HttpResponse{200, {}, "{}"}; };
    signIn("user-2");

    http->answer = [](const http::HttpRequest &) { return http::HttpResponse{403, {}, R"({"reason":"Refused."})"}; };
    http->releaseHeld();
    clock.drain();
    EXPECT_TRUE(first.done());
    EXPECT_EQ(state().authenticatedUserID, "user-2");
    EXPECT_EQ(state().directoryError.value(), std::nullopt);
}

TEST_F(Lifecycle, AStartForAnotherUserEndsTheRunningSessionFirst) {
    connectToAlpha();
    const auto room = currentRoom();
    signIn("user-2");

    const auto endSession = sentOn("system.action");
    ASSERT_EQ(endSession.size(), 1u);
    EXPECT_EQ(decodeEnvelope<protocol::RemoteSystemAction>(endSession[0].data).payload,
              protocol::RemoteSystemAction::endSession);
    EXPECT_FALSE(room->isConnected());
    ASSERT_EQ(http->requestsOf("DELETE").size(), 1u);
    EXPECT_EQ(state().authenticatedUserID, "user-2");
    EXPECT_EQ(state().connectTask, nullptr);
    EXPECT_EQ(state().connectionAttemptID, std::nullopt);
    EXPECT_EQ(state().selectedHostID.value(), std::nullopt);
    EXPECT_EQ(connection(), HostConnectionState::offline());
}

TEST_F(Lifecycle, SignOutForgetsTheAccountButKeepsThisMacsHostID) {
    model->setExcludedHostID(thisMac);
    model->setMacHostCredential("host-credential");
    offer({alpha});
    parts().busyFromRejectedConnectIDs.insert(alpha.hostDeviceId);
    parts().busyHostIDs.set({alpha.hostDeviceId});
    parts().publiclyReachableHostIDs.set({alpha.hostDeviceId});
    parts().directoryError.set(QStringLiteral("Could not refresh Macs."));
    const int retriesCancelled = directory->calls().cancelDirectoryRetry;

    async::runTask(model->resetForSignOut());
    EXPECT_EQ(state().authenticatedUserID, std::nullopt);
    EXPECT_EQ(state().macHostCredential, std::nullopt);
    EXPECT_EQ(state().excludedHostID, thisMac);
    EXPECT_EQ(state().hostAvailability.value(), HostAvailability{});
    EXPECT_TRUE(state().hostDirectory.empty());
    EXPECT_TRUE(state().busyHostIDs.value().empty());
    EXPECT_TRUE(state().busyFromRejectedConnectIDs.empty());
    EXPECT_TRUE(state().publiclyReachableHostIDs.value().empty());
    EXPECT_EQ(state().directoryError.value(), std::nullopt);
    EXPECT_EQ(state().selectedHostID.value(), std::nullopt);
    EXPECT_FALSE(state().hasResolvedClientIdentity.value());
    EXPECT_FALSE(state().hasResolvedHostAvailability.value());
    EXPECT_EQ(directory->calls().cancelDirectoryRetry, retriesCancelled + 1);
}

TEST_F(Lifecycle, DisconnectWithoutASessionSendsNothingAndEndsOffline) {
    signIn();
    parts().connectionError.set(QStringLiteral("earlier failure"));
    disconnect();
    EXPECT_TRUE(sentOn("system.action").empty());
    EXPECT_TRUE(http->requestsOf("DELETE").empty());
    EXPECT_EQ(connection(), HostConnectionState::offline());
    EXPECT_EQ(status(), "Choose an online Mac.");
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_FALSE(state().isEndingLocally);
}

TEST_F(Lifecycle, DisconnectTellsTheHostThenEndsTheLoopAndTheSessionAtItsControlPlane) {
    connectToAlpha();
    const auto room = currentRoom();
    std::vector<bool> endingLocallyWhenTold;
    const auto subscription = model->state().statusMessage.observe(
        [&](const QString &) { endingLocallyWhenTold.push_back(model->state().isEndingLocally); });
    endingLocallyWhenTold.clear();
    disconnect();

    const auto told = sentOn("system.action");
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].destinations, std::vector<std::string>{hostIdentity(alpha)});
    const auto deletes = http->requestsOf("DELETE");
    ASSERT_EQ(deletes.size(), 1u);
    EXPECT_EQ(deletes[0].url, QString::fromStdString(std::string(FakeConnectionAttempt::kControlPlane) +
                                                     "/tolvan-remote/sessions/" +
                                                     FakeConnectionAttempt::sessionIDOf(1).toString()));
    EXPECT_EQ(http::lastHeader(deletes[0].headers, "Authorization"),
              QByteArray::fromStdString("Bearer " + FakeConnectionAttempt::credentialOf(1)));
    EXPECT_FALSE(room->isConnected());
    EXPECT_EQ(state().connectTask, nullptr);
    EXPECT_EQ(state().desiredHost, std::nullopt);
    EXPECT_EQ(connection(), HostConnectionState::offline());
    EXPECT_EQ(status(), "Choose an online Mac.");
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_FALSE(state().isEndingLocally);
    ASSERT_FALSE(endingLocallyWhenTold.empty());
    EXPECT_TRUE(endingLocallyWhenTold.front()) << "the loop's own end ran while disconnect() was under way";
    EXPECT_EQ(attempt->attempts(), 1u);
    clock.advance(60s);
    EXPECT_EQ(attempt->attempts(), 1u) << "no loop is left to try again";
}

TEST_F(Lifecycle, GoingToTheBackgroundTwiceDoesNothingTheSecondTime) {
    connectToAlpha();
    auto track = std::make_shared<room::RemoteVideoTrack>("TR_screen");
    auto observer = std::make_shared<CountingRenderer>();
    track->addRenderer(observer);
    parts().remoteVideoTrack.set(track);
    parts().frameObserver = observer;
    const auto decodedAt = *state().lastDecodedFrameAt;

    int assignments = 0;
    const auto subscription = model->state().isAppInBackground.observe([&](bool) { ++assignments; });
    clock.advance(2s);
    model->setAppInBackground(true);
    EXPECT_EQ(track->rendererCount(), 0u) << "no frames are counted while hidden";
    EXPECT_EQ(*state().lastDecodedFrameAt, decodedAt + 2s);
    clock.advance(3s);
    model->setAppInBackground(true);
    EXPECT_EQ(assignments, 2) << "the replay and one assignment";
    EXPECT_EQ(*state().lastDecodedFrameAt, decodedAt + 2s);
}

TEST_F(Lifecycle, ComingBackReattachesTheObserverAndRebuildsTheVideoView) {
    connectToAlpha();
    auto track = std::make_shared<room::RemoteVideoTrack>("TR_screen");
    auto observer = std::make_shared<CountingRenderer>();
    parts().remoteVideoTrack.set(track);
    parts().frameObserver = observer;
    parts().lastDecodedFrameAt.reset();
    model->setAppInBackground(true);
    clock.advance(5s);
    const auto viewID = state().videoViewRefreshID.value();
    model->setAppInBackground(false);
    EXPECT_EQ(track->rendererCount(), 1u);
    EXPECT_NE(state().videoViewRefreshID.value(), viewID);
    EXPECT_EQ(state().waitingForTrackSince, clock.uptime()) << "waiting for the first frame starts again";
    EXPECT_EQ(attempt->attempts(), 1u) << "a loop runs: none is started";
}

TEST_F(Lifecycle, ComingBackWithAWantedMacAndNoLoopStartsExactlyOne) {
    offer({alpha});
    parts().desiredHost = alpha;  // wanted, but no loop runs (the viewer was hidden when it ended)
    model->setAppInBackground(true);
    model->setAppInBackground(false);
    ASSERT_NE(state().connectTask, nullptr);
    const auto attemptID = state().connectionAttemptID;
    ASSERT_TRUE(attemptID);
    attempt->then(FakeConnectionAttempt::waitsForCancellation());
    clock.drain();
    EXPECT_EQ(attempt->attempts(), 1u);
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    model->setAppInBackground(true);
    model->setAppInBackground(false);
    clock.drain();
    EXPECT_EQ(state().connectionAttemptID, attemptID);
    EXPECT_EQ(attempt->attempts(), 1u);
}

TEST_F(Lifecycle, ComingBackWithoutASignedInUserStartsNoLoop) {
    parts().desiredHost = alpha;
    model->setAppInBackground(true);
    model->setAppInBackground(false);
    EXPECT_EQ(state().connectTask, nullptr);
}

struct VideoViewCase {
    const char *name;
    bool connected;
    bool track;
    bool mediaFailed;
    bool rebuilt;
};
class VideoView : public SessionTest, public testing::WithParamInterface<VideoViewCase> {};

TEST_P(VideoView, IsRebuiltOnlyForAConnectedScreen) {
    const auto &c = GetParam();
    connectToAlpha();
    if (!c.connected) parts().connectionState.set(HostConnectionState::connecting());
    if (c.track) parts().remoteVideoTrack.set(std::make_shared<room::RemoteVideoTrack>("TR_screen"));
    parts().mediaFailed = c.mediaFailed;
    parts().statusMessage.set(QStringLiteral("before"));
    const auto viewID = state().videoViewRefreshID.value();
    model->refreshVideoView();
    EXPECT_EQ(state().videoViewRefreshID.value() != viewID, c.rebuilt);
    EXPECT_EQ(status(), c.rebuilt ? "Connected to Mac." : "before");
}
INSTANTIATE_TEST_SUITE_P(Cases, VideoView,
                         testing::Values(VideoViewCase{"Connected", true, true, false, true},
                                         VideoViewCase{"Connecting", false, true, false, false},
                                         VideoViewCase{"WithoutTrack", true, false, false, false},
                                         VideoViewCase{"AfterMediaFailure", true, true, true, false}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Lifecycle, DestroyingTheModelCancelsItsTasksAndNothingTouchesItAfterwards) {
    offer({alpha});
    attempt->then(FakeConnectionAttempt::waitsForCancellation());
    connectSelected();
    parts().pendingClipboardRequests.insert(testUuid(7));
    const auto record = attempt->records().at(0);
    const auto calls = directory->sharedCalls();
    const int retriesCancelled = calls->cancelDirectoryRetry;
    model.reset();
    clock.advance(60s);
    EXPECT_TRUE(record->ended);
    EXPECT_TRUE(record->cancelled);
    EXPECT_EQ(calls->cancelDirectoryRetry, retriesCancelled + 1);
}

TEST_F(Lifecycle, PropertiesReplayAndAnnounceEveryAssignmentAlsoOnTheModel) {
    signIn();
    std::vector<QString> statuses;
    int modelAnnouncements = 0;
    const auto statusSubscription = model->state().statusMessage.observe([&](const QString &s) { statuses.push_back(s); });
    const auto modelSubscription = model->state().changed.observe([&] { ++modelAnnouncements; });
    disconnect();
    disconnect();
    EXPECT_EQ(statuses, (std::vector<QString>{"Loading online Macs…", "Choose an online Mac.", "Choose an online Mac."}));
    EXPECT_GE(modelAnnouncements, 2);
}

}  // namespace
}  // namespace tolvan::controller

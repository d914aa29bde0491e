#include "SessionFixture.h"

#include "account/EndpointRegistryError.h"
#include "controlplane/ControlPlaneClientError.h"
#include "http/HttpError.h"
#include "log/testing/CapturingLogSink.h"
#include "room/RemoteVideoTrack.h"

namespace tolvan::controller {
namespace {

using protocol::ControlPlaneClientError;
using protocol::HostConnectionState;

HostConnectionState reconnecting(std::int64_t attempt) {
    return HostConnectionState::reconnecting(attempt);
}
const HostConnectionState kEnded = HostConnectionState::disconnected(protocol::SessionError::transportFailed);

class Loop : public SessionTest {
protected:
    // Each assignment of the connection state, with the time it was made.
    struct Seen {
        std::chrono::nanoseconds at;
        HostConnectionState state;
        QString status;
    };
    std::vector<Seen> seen;
    async::Subscription watching;

    void watchStates() {
        watching = model->state().connectionState.observe(
            [this](const HostConnectionState &next) { seen.push_back({clock.elapsed(), next, status()}); });
    }
    std::vector<std::chrono::nanoseconds> attemptStarts() const {
        std::vector<std::chrono::nanoseconds> starts;
        for (const auto &r : attempt->records()) starts.push_back(r->call.startedAt);
        return starts;
    }
    // A step that notes the connection state and status its attempt starts with, then fails.
    FakeConnectionAttempt::Step failsNoting(std::vector<Seen> &noted) {
        return [this, &noted](std::stop_token, FakeConnectionAttempt &, FakeConnectionAttempt::Call) -> QCoro::Task<> {
            noted.push_back({clock.elapsed(), connection(), status()});
            throw http::HttpError(http::HttpError::Kind::TimedOut, "no answer");
            co_return;
        };
    }
};

TEST_F(Loop, ConnectToABusyMacOnlySaysSo) {
    offer({alpha});
    parts().busyHostIDs.set({alpha.hostDeviceId});
    connectSelected();
    EXPECT_EQ(error(), "This Mac is busy with another device.");
    EXPECT_EQ(state().connectTask, nullptr);
    EXPECT_EQ(state().desiredHost, std::nullopt);
    EXPECT_EQ(connection(), HostConnectionState::offline());
    EXPECT_EQ(attempt->attempts(), 0u);
}

TEST_F(Loop, ConnectNeedsASelectedOnlineMac) {
    offer({alpha});
    model->setSelectedHostID(testUuid(42));
    connectSelected();
    EXPECT_EQ(state().connectTask, nullptr);
    EXPECT_EQ(attempt->attempts(), 0u);
}

TEST_F(Loop, ConnectWhileALoopRunsChangesNothing) {
    offer({alpha, beta});
    attempt->then(FakeConnectionAttempt::waitsForCancellation());
    connectSelected();
    const auto attemptID = state().connectionAttemptID;
    model->setSelectedHostID(beta.hostDeviceId);
    connectSelected();
    EXPECT_EQ(state().connectionAttemptID, attemptID);
    EXPECT_EQ(state().desiredHost->hostDeviceId, alpha.hostDeviceId);
    EXPECT_EQ(attempt->attempts(), 1u);
}

TEST_F(Loop, ConnectStartsTheLoopForTheSelectedMac) {
    offer({alpha});
    parts().pairedHostEndpoints.emplace(alpha.hostDeviceId, *protocol::Url::parse("https://paired.example"));
    parts().connectionError.set(QStringLiteral("earlier"));
    attempt->then(FakeConnectionAttempt::waitsForCancellation());
    model->connect();
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    EXPECT_EQ(status(), "Connecting to Alpha…");
    EXPECT_EQ(error(), std::nullopt);
    EXPECT_TRUE(state().desiredHostIsPaired);
    EXPECT_EQ(attempt->attempts(), 0u) << "the loop runs as a task of its own";
    clock.drain();
    ASSERT_EQ(attempt->attempts(), 1u);
    const auto &call = attempt->records()[0]->call;
    EXPECT_EQ(call.host, alpha);
    EXPECT_EQ(call.room, currentRoom());
    EXPECT_NE(currentRoom()->delegate(), nullptr) << "the fresh room reports to the model";
    EXPECT_EQ(connection(), HostConnectionState::connecting());
}

TEST_F(Loop, FailedAttemptsRetryAfterOneTwoFourThenEightSecondsWithoutEnd) {
    log::CapturingLogSink log;
    offer({alpha});
    std::vector<Seen> noted;
    for (int i = 0; i < 8; ++i) attempt->then(failsNoting(noted));
    const auto start = clock.elapsed();
    connectSelected();

    EXPECT_EQ(connection(), reconnecting(1));
    EXPECT_EQ(status(), "Connection lost. Reconnecting automatically…");
    EXPECT_EQ(error(), "The request timed out.");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0], "Connection attempt failed at Finding the Mac's current address: The request timed out.");
    EXPECT_TRUE(log.contains("RemoteConnection", "Recovery attempt failed: The request timed out."));

    clock.advance(1s - 1ns);
    EXPECT_EQ(attempt->attempts(), 1u);
    clock.advance(1ns);
    EXPECT_EQ(attempt->attempts(), 2u);
    clock.advance(2s + 4s + 8s + 8s + 8s + 8s);
    EXPECT_EQ(attempt->attempts(), 8u);
    EXPECT_NE(state().connectTask, nullptr) << "the loop never gives up on its own";

    std::vector<std::chrono::nanoseconds> gaps;
    for (std::size_t i = 1; i < noted.size(); ++i) gaps.push_back(noted[i].at - noted[i - 1].at);
    EXPECT_EQ(gaps, (std::vector<std::chrono::nanoseconds>{1s, 2s, 4s, 8s, 8s, 8s, 8s}));
    EXPECT_EQ(noted[0].at, start);
    EXPECT_EQ(noted[0].state, HostConnectionState::connecting());
    for (std::size_t i = 1; i < noted.size(); ++i) {
        EXPECT_EQ(noted[i].state, reconnecting(static_cast<std::int64_t>(i + 1))) << "attempt " << i + 1;
        EXPECT_EQ(noted[i].status, "Connecting to Alpha…");
    }
    EXPECT_EQ(connection(), reconnecting(8));
    EXPECT_EQ(printed.size(), 8u);
}

struct FailureCase {
    const char *name;
    std::function<std::exception_ptr()> error;
    const char *stage;
    bool ends;  // else retried
    bool busy;
    std::optional<QString> connectionError;
    QString status;
};
class Classification : public Loop, public testing::WithParamInterface<FailureCase> {};

TEST_P(Classification, DecidesBetweenStoppingAndRetrying) {
    const auto &c = GetParam();
    offer({alpha});
    attempt->then(FakeConnectionAttempt::fails(c.error(), c.stage));
    connectSelected();

    EXPECT_EQ(error(), c.connectionError);
    EXPECT_EQ(status(), c.status);
    EXPECT_EQ(state().busyHostIDs.value().contains(alpha.hostDeviceId), c.busy);
    EXPECT_EQ(state().busyFromRejectedConnectIDs.contains(alpha.hostDeviceId), c.busy);
    if (c.ends) {
        EXPECT_EQ(connection(), kEnded);
        EXPECT_EQ(state().desiredHost, std::nullopt);
        EXPECT_EQ(state().connectTask, nullptr);
        EXPECT_EQ(state().connectionAttemptID, std::nullopt);
        EXPECT_TRUE(printed.empty());
        clock.advance(60s);
        EXPECT_EQ(attempt->attempts(), 1u);
    } else {
        EXPECT_EQ(connection(), reconnecting(1));
        ASSERT_EQ(printed.size(), 1u);
        EXPECT_EQ(printed[0], "Connection attempt failed at " + std::string(c.stage) + ": " + c.connectionError->toStdString());
        clock.advance(1s);
        EXPECT_EQ(attempt->attempts(), 2u);
    }
}

std::function<std::exception_ptr()> rejected(std::int64_t status, std::string reason) {
    return [=] { return std::make_exception_ptr(ControlPlaneClientError::rejected(status, reason)); };
}
template <class E>
std::function<std::exception_ptr()> thrown(E error) {
    return [=] { return std::make_exception_ptr(error); };
}
constexpr char kRequesting[] = "Requesting a remote session";
constexpr char kRegistering[] = "Registering this device with the Mac";
const QString kLost = QStringLiteral("Connection lost. Reconnecting automatically…");

INSTANTIATE_TEST_SUITE_P(
    Failures, Classification,
    testing::Values(
        FailureCase{"BusyAtTheSessionRequest", rejected(409, "This Mac is busy with another device."), kRequesting, true,
                    true, std::nullopt, "Disconnected."},
        FailureCase{"AnyOther409ReasonAtTheRequestIsBusy", rejected(409, "In a session."), kRequesting, true, true,
                    std::nullopt, "Disconnected."},
        FailureCase{"OfflineAtTheSessionRequest", rejected(409, "This Mac is offline."), kRequesting, true, false,
                    "This Mac is offline.", "This Mac is offline."},
        FailureCase{"Conflict409BeforeTheRequest", rejected(409, "Device conflict."), kRegistering, true, false,
                    "Device conflict.", "Device conflict."},
        FailureCase{"Unauthorized", rejected(401, "The device is not enrolled."), kRequesting, true, false,
                    "The device is not enrolled.", "The device is not enrolled."},
        FailureCase{"Forbidden", rejected(403, "Device belongs to a different account."), kRegistering, true, false,
                    "Device belongs to a different account.", "Device belongs to a different account."},
        FailureCase{"ServerError", rejected(503, "Remote service error (503)."), kRequesting, false, false,
                    "Remote service error (503).", kLost},
        FailureCase{"InvalidResponse", thrown(ControlPlaneClientError::invalidResponse()), kRequesting, false, false,
                    "The remote service returned an invalid response.", kLost},
        FailureCase{"Transport", thrown(http::HttpError(http::HttpError::Kind::CannotConnect, "refused")),
                    FakeConnectionAttempt::kStageFinding, false, false, "Could not connect to the server.", kLost},
        FailureCase{"HostOffline", thrown(account::EndpointRegistryError(account::EndpointRegistryError::Case::hostOffline)),
                    FakeConnectionAttempt::kStageWaiting, false, false,
                    "This Mac did not respond at its current public endpoint.", kLost},
        FailureCase{"RoomCannotConnect", thrown(room::RoomError(room::RoomError::Case::cannotConnect)),
                    "Connecting to the Mac's screen service", false, false,
                    QString::fromUtf8(room::RoomError::textOf(room::RoomError::Case::cannotConnect)), kLost}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Loop, AnAttemptWithoutAFrameIsCancelledAfterFortySecondsAndItsRoomDisconnected) {
    offer({alpha});
    int disconnectsSeenByTheAttempt = -1;
    attempt->then([&](std::stop_token stop, FakeConnectionAttempt &self, FakeConnectionAttempt::Call call) -> QCoro::Task<> {
        self.context().state.connectionStage = FakeConnectionAttempt::kStageWaiting;
        try {
            co_await async::OneShot<bool>().wait(stop);
        } catch (const async::Cancelled &) {
            disconnectsSeenByTheAttempt = dynamic_cast<room::RecordingRoom &>(*call.room).disconnectCount();
            throw;
        }
    });
    connectSelected();
    clock.advance(40s - 1ns);
    EXPECT_FALSE(attempt->records()[0]->ended);
    EXPECT_EQ(connection(), HostConnectionState::connecting());
    clock.advance(1ns);
    EXPECT_TRUE(attempt->records()[0]->cancelled);
    EXPECT_EQ(disconnectsSeenByTheAttempt, 1) << "the limit disconnects the room after it cancelled the attempt";
    EXPECT_EQ(connection(), reconnecting(1));
    EXPECT_EQ(error(), "The Mac did not show its screen in time.");
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0],
              "Connection attempt failed at Waiting for a decoded Mac screen frame: The Mac did not show its screen in time.");
    clock.advance(1s);
    EXPECT_EQ(attempt->attempts(), 2u);
}

TEST_F(Loop, ASuccessfulAttemptStopsItsTimeLimitAndFramesKeepTheSessionAlive) {
    connectToAlpha();
    EXPECT_EQ(state().connectionTimeoutTask, nullptr);
    EXPECT_NE(state().attemptTask, nullptr) << "kept while the session is supervised";
    for (int i = 0; i < 20; ++i) {
        clock.advance(5s);
        parts().lastDecodedFrameAt = clock.uptime();  // the receipts of decoded frames
    }
    EXPECT_EQ(attempt->attempts(), 1u);
    EXPECT_FALSE(attempt->records()[0]->cancelled);
    EXPECT_EQ(connection(), HostConnectionState::connected());
}

TEST_F(Loop, ALostSessionReconnectsAfterOneSecondAndCountsItsFailuresAfresh) {
    connectToAlpha();
    std::vector<Seen> noted;
    for (int i = 0; i < 3; ++i) attempt->then(failsNoting(noted));
    watchStates();
    const auto connectedAt = clock.elapsed();

    clock.advance(11s);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    clock.advance(1s);
    EXPECT_EQ(connection(), reconnecting(1)) << "12 s without a decoded frame";
    EXPECT_EQ(status(), "Connection lost. Reconnecting automatically…");
    EXPECT_EQ(attempt->attempts(), 1u);

    clock.advance(1s + 1s + 2s);
    ASSERT_EQ(noted.size(), 3u);
    EXPECT_EQ(noted[0].at - connectedAt, 13s);
    EXPECT_EQ(noted[0].state, reconnecting(1)) << "the first attempt after a loss";
    EXPECT_EQ(noted[1].at - noted[0].at, 1s);
    EXPECT_EQ(noted[1].state, reconnecting(2));
    EXPECT_EQ(noted[2].at - noted[1].at, 2s);
    EXPECT_EQ(noted[2].state, reconnecting(3));
}

TEST_F(Loop, WithoutAnyFrameSinceTheTrackTheWaitCountsFromItsSubscription) {
    connectToAlpha();
    clock.advance(5s);
    parts().lastDecodedFrameAt.reset();  // a new screen track was subscribed
    parts().waitingForTrackSince = clock.uptime();
    clock.advance(11s);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    clock.advance(1s);
    EXPECT_EQ(connection(), reconnecting(1));
}

TEST_F(Loop, AMediaFailureIsALossAtTheNextPass) {
    connectToAlpha();
    parts().mediaFailed = true;
    clock.advance(1s);
    EXPECT_EQ(connection(), reconnecting(1));
}

TEST_F(Loop, OverTheDirectTunnelFramesKeepTheSessionUntilTheTunnelCloses) {
    offer({alpha});
    auto tunnel = std::make_shared<FakeControllerTunnel>();
    attempt->then(FakeConnectionAttempt::succeedsOverTunnel(tunnel));
    connectSelected();
    for (int second = 0; second < 60; ++second) {
        parts().lastDecodedFrameAt = clock.uptime();  // the still screen's frame of this second
        clock.advance(1s);
    }
    EXPECT_EQ(connection(), HostConnectionState::connected());
    EXPECT_EQ(media->liveness.size(), 61u) << "one liveness pass a second";
    EXPECT_EQ(media->liveness.back(), clock.uptime());

    tunnel->open = false;
    clock.advance(1s);
    EXPECT_EQ(connection(), reconnecting(1));
    EXPECT_EQ(tunnel->stops, 1) << "the teardown stops the tunnel";
    EXPECT_EQ(state().directPeerTunnel, nullptr);
}

// A direct screen whose frames stop (the host vanished, its capture ended, the track froze)
// shows as reconnecting 2.5 s after its last picture, at that moment and not at the next pass,
// over the same tunnel; it is lost like the room's after 12 s, also in the background, where the
// direct track's frames are still counted.
class DirectFrameLoss : public Loop, public testing::WithParamInterface<bool> {};

TEST_P(DirectFrameLoss, PicturesThatStopShowAsReconnectingAndAfterTwelveSecondsLoseTheSession) {
    offer({alpha});
    auto tunnel = std::make_shared<FakeControllerTunnel>();
    attempt->then(FakeConnectionAttempt::succeedsOverTunnel(tunnel));
    connectSelected();
    model->setAppInBackground(GetParam());
    clock.advance(300ms);
    parts().lastDecodedFrameAt = clock.uptime();
    clock.advance(2499ms);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    clock.advance(1ms);
    EXPECT_EQ(connection(), reconnecting(1));
    EXPECT_EQ(status(), "Connection interrupted. The direct connection is reconnecting…");
    clock.advance(10s);  // the pass at 12 s saw 11.7 s
    EXPECT_EQ(tunnel->stops, 0) << "the session waits for the tunnel";
    EXPECT_EQ(attempt->attempts(), 1u);
    clock.advance(200ms);
    EXPECT_EQ(connection(), reconnecting(1));
    EXPECT_EQ(status(), "Connection lost. Reconnecting automatically…");
    EXPECT_EQ(tunnel->stops, 1);
}

INSTANTIATE_TEST_SUITE_P(Loop, DirectFrameLoss, testing::Bool(),
                         [](const auto &info) { return std::string(info.param ? "InTheBackground" : "InView"); });

TEST_F(Loop, InTheBackgroundMissingFramesLoseNothingAndAReceiptGoesOutEverySecond) {
    connectToAlpha();
    const auto track = std::make_shared<room::RemoteVideoTrack>("TR_screen");
    parts().remoteVideoTrack.set(track);
    parts().remoteVideoTrackSID = "TR_screen";
    parts().lastReceiptFrameNumber = 40;
    model->setAppInBackground(true);
    clock.advance(30s);
    EXPECT_EQ(connection(), HostConnectionState::connected());
    ASSERT_EQ(media->receipts.size(), 30u);
    for (std::size_t i = 0; i < media->receipts.size(); ++i) {
        EXPECT_EQ(media->receipts[i].frameNumber, 41 + i);
        EXPECT_EQ(media->receipts[i].track, track);
        EXPECT_EQ(media->receipts[i].trackSID, "TR_screen");
        EXPECT_EQ(media->receipts[i].room, currentRoom());
    }
    model->setAppInBackground(false);
    clock.advance(12s);
    EXPECT_EQ(connection(), reconnecting(1)) << "back in view, frames count again";
}

TEST_F(Loop, TheHostEndingTheSessionEndsTheLoopWithItsText) {
    connectToAlpha();
    currentRoom()->receiveData({"PA_host", hostIdentity(alpha)},
                               encodeEnvelope(*state().activeSessionId, protocol::RemoteSystemAction::endSession),
                               "system.action");
    clock.advance(1s);
    EXPECT_EQ(connection(), kEnded);
    EXPECT_EQ(status(), "The Mac ended the session. Tap Connect to start again.");
    EXPECT_EQ(state().connectTask, nullptr);
    clock.advance(60s);
    EXPECT_EQ(attempt->attempts(), 1u);
}

TEST_F(Loop, EveryAttemptStartsAfterATeardownOfTheLastOne) {
    offer({alpha});
    attempt->then(FakeConnectionAttempt::grantsThenFails(
        std::make_exception_ptr(account::EndpointRegistryError(account::EndpointRegistryError::Case::hostOffline))));
    std::optional<protocol::Uuid> sessionAtSecondAttempt = testUuid(99);
    attempt->then([&](std::stop_token stop, FakeConnectionAttempt &self, FakeConnectionAttempt::Call) -> QCoro::Task<> {
        sessionAtSecondAttempt = self.context().state.activeSessionId;
        co_await async::OneShot<bool>().wait(stop);
    });
    connectSelected();
    const auto firstRoom = currentRoom();
    ASSERT_EQ(http->requestsOf("DELETE").size(), 1u) << "the granted session is ended before the retry";
    EXPECT_EQ(state().activeSessionId, std::nullopt);
    EXPECT_FALSE(firstRoom->isConnected());
    clock.advance(1s);
    ASSERT_EQ(attempt->attempts(), 2u);
    EXPECT_EQ(sessionAtSecondAttempt, std::nullopt);
    EXPECT_NE(attempt->records()[1]->call.room, firstRoom);
    EXPECT_EQ(firstRoom->delegate(), nullptr);
}

enum class Waiting { forTheAttempt, whileSupervising, inTheBackOff };
struct CancelCase {
    const char *name;
    Waiting where;
};
class Cancellation : public Loop, public testing::WithParamInterface<CancelCase> {};

TEST_P(Cancellation, DisconnectEndsTheLoopAtOnceWhereverItWaits) {
    offer({alpha});
    switch (GetParam().where) {
    case Waiting::forTheAttempt: attempt->then(FakeConnectionAttempt::waitsForCancellation()); break;
    case Waiting::whileSupervising: attempt->then(FakeConnectionAttempt::succeeds()); break;
    case Waiting::inTheBackOff:
        attempt->then(FakeConnectionAttempt::fails(std::make_exception_ptr(ControlPlaneClientError::invalidResponse())));
        break;
    }
    connectSelected();
    clock.advance(500ms);
    watchStates();
    seen.clear();

    Running disconnecting(model->disconnect());
    clock.drain();
    EXPECT_TRUE(disconnecting.done()) << "no wait of the loop outlasts its cancellation";
    EXPECT_EQ(state().connectTask, nullptr);
    EXPECT_EQ(state().attemptTask, nullptr);
    EXPECT_EQ(state().connectionTimeoutTask, nullptr);
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(seen[seen.size() - 2].state, kEnded) << "the loop's end ran while its attempt id still matched";
    EXPECT_EQ(connection(), HostConnectionState::offline());
    EXPECT_EQ(status(), "Choose an online Mac.");
    clock.advance(60s);
    EXPECT_EQ(attempt->attempts(), 1u);
    if (GetParam().where == Waiting::forTheAttempt) {
        EXPECT_TRUE(attempt->records()[0]->cancelled);
    }
}
INSTANTIATE_TEST_SUITE_P(Waits, Cancellation,
                         testing::Values(CancelCase{"ForTheAttempt", Waiting::forTheAttempt},
                                         CancelCase{"WhileSupervising", Waiting::whileSupervising},
                                         CancelCase{"InTheBackOff", Waiting::inTheBackOff}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Loop, ACancelledLoopStillEndsTheGrantedSessionAtTheControlPlane) {
    connectToAlpha();
    http->holdNext();
    Running disconnecting(model->disconnect());
    clock.drain();
    ASSERT_TRUE(http->isHolding());
    EXPECT_EQ(http->requests.back().method, "DELETE");
    EXPECT_FALSE(disconnecting.done()) << "disconnect() waits for the loop, which waits for the DELETE";
    http->releaseHeld();
    clock.drain();
    EXPECT_TRUE(disconnecting.done());
    EXPECT_EQ(http->requestsOf("DELETE").size(), 1u) << "the second teardown finds no session";
}

}  // namespace
}  // namespace tolvan::controller

#include "SessionFixture.h"

#include "controller/ConnectedDuration.h"
#include "controller/ScreenFrameObserver.h"
#include "core/DisplaySelection.h"
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"

namespace tolvan::controller {
namespace {

using protocol::HostConnectionState;
using protocol::RemoteClipboardCommand;
using protocol::RemoteClipboardOperation;
using protocol::RemoteClipboardResult;
using protocol::RemoteInputEvent;
using protocol::RemoteSystemAction;
using room::DataReliability;

const RemoteInputEvent kKey = RemoteInputEvent::Key{4, protocol::KeyPhase::down, {}, false};

class Messages : public SessionTest {
protected:
    protocol::Uuid session() const { return *state().activeSessionId; }
    // A session over the direct tunnel: the room carries nothing.
    std::shared_ptr<FakeControllerTunnel> connectOverTunnel() {
        offer({alpha});
        auto tunnel = std::make_shared<FakeControllerTunnel>();
        attempt->then(FakeConnectionAttempt::succeedsOverTunnel(tunnel));
        connectSelected();
        return tunnel;
    }
};

TEST_F(Messages, EnvelopesCarryTheSessionAndOneSequenceThatIsNeverReset) {
    connectToAlpha();
    clock.advance(250ms);
    model->sendInput(kKey, true);
    model->sendInput(kKey, false);
    EXPECT_TRUE(model->sendSystemAction(RemoteSystemAction::missionControl));
    const auto first = decodeEnvelope<RemoteInputEvent>(sentOn("control.reliable").at(0).data);
    EXPECT_EQ(first.protocolVersion, 1);
    EXPECT_EQ(first.sessionID, FakeConnectionAttempt::sessionIDOf(1));
    EXPECT_EQ(first.sequence, 1u);
    EXPECT_EQ(first.sentAtNanoseconds, static_cast<std::uint64_t>(clock.uptime().count()));
    EXPECT_EQ(first.payload, kKey);
    EXPECT_EQ(decodeEnvelope<RemoteInputEvent>(sentOn("input.lossy").at(0).data).sequence, 2u);
    EXPECT_EQ(decodeEnvelope<RemoteSystemAction>(sentOn("system.action").at(0).data).sequence, 3u);

    disconnect();  // "endSession" is number 4
    attempt->then(FakeConnectionAttempt::succeeds());
    connectSelected();
    model->sendInput(kKey, true);
    const auto next = decodeEnvelope<RemoteInputEvent>(sentOn("control.reliable").back().data);
    EXPECT_EQ(next.sessionID, FakeConnectionAttempt::sessionIDOf(2));
    EXPECT_EQ(next.sequence, 5u);
}

TEST_F(Messages, InRoomMessagesGoToTheSessionsHostOnlyWithTheirReliability) {
    connectToAlpha();
    currentRoom()->addRemoteParticipant({"PA_other", "client-other"});
    model->sendInput(kKey, true);
    model->sendInput(kKey, false);
    model->selectDisplay(2);
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::paste, "secret text"}, "Pasting on Mac…");
    const std::vector<std::pair<std::string, DataReliability>> expected{{"control.reliable", DataReliability::Reliable},
                                                                       {"input.lossy", DataReliability::Lossy},
                                                                       {"display.select", DataReliability::Reliable},
                                                                       {"clipboard.command", DataReliability::Reliable}};
    const auto sent = currentRoom()->sentData();
    ASSERT_EQ(sent.size(), expected.size());
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(sent[i].topic, expected[i].first);
        EXPECT_EQ(sent[i].reliability, expected[i].second) << sent[i].topic;
        EXPECT_EQ(sent[i].destinations, std::vector<std::string>{hostIdentity(alpha)}) << sent[i].topic;
    }
    EXPECT_EQ(decodeEnvelope<protocol::DisplaySelection>(sent[2].data).payload.displayID, 2u);
    EXPECT_EQ(status(), "Switching display…");
}

TEST_F(Messages, InputIsDroppedUnlessConnected) {
    connectToAlpha();
    parts().connectionState.set(HostConnectionState::reconnecting(1));
    model->sendInput(kKey, true);
    EXPECT_TRUE(currentRoom()->sentData().empty());
    EXPECT_EQ(state().sequence, 0u);
}

TEST_F(Messages, OverAnOpenTunnelEveryMessageGoesIntoItsMultiplexer) {
    const auto tunnel = connectOverTunnel();
    model->sendInput(kKey, false);
    EXPECT_TRUE(model->sendSystemAction(RemoteSystemAction::refreshConnection));
    ASSERT_EQ(tunnel->sent.size(), 2u);
    EXPECT_EQ(tunnel->sent[0].first, "input.lossy");
    EXPECT_EQ(tunnel->sent[1].first, "system.action");
    EXPECT_TRUE(currentRoom()->sentData().empty());
}

TEST_F(Messages, AnOpenTunnelWithoutMultiplexerReportsTheFailure) {
    const auto tunnel = connectOverTunnel();
    tunnel->hasMultiplexer = false;
    EXPECT_FALSE(model->sendSystemAction(RemoteSystemAction::missionControl));
    model->selectDisplay(1);
    EXPECT_EQ(status(), "Could not request the display change.");
    EXPECT_TRUE(currentRoom()->sentData().empty());
}

TEST_F(Messages, AFailedPublicationIsReported) {
    connectToAlpha();
    currentRoom()->failPublishData(room::RoomError(room::RoomError::Case::notConnected));
    EXPECT_FALSE(model->sendSystemAction(RemoteSystemAction::missionControl));
    model->selectDisplay(1);
    EXPECT_EQ(status(), "Could not request the display change.");
    model->sendInput(kKey, true);  // ignored quietly
}

TEST_F(Messages, WithoutASessionNothingIsSent) {
    offer({alpha});
    parts().statusMessage.set(QStringLiteral("before"));
    EXPECT_FALSE(model->sendSystemAction(RemoteSystemAction::endSession));
    model->selectDisplay(1);
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    pasteboard.contents = "text";
    model->pasteLocalClipboard();
    EXPECT_EQ(status(), "before");
    EXPECT_EQ(state().clipboardNotice.value(), std::nullopt);
    EXPECT_EQ(state().sequence, 0u);
    EXPECT_TRUE(state().pendingClipboardRequests.empty());
}

class Clipboard : public Messages {
protected:
    std::optional<QString> notice() const { return state().clipboardNotice.value(); }
    RemoteClipboardCommand lastCommand() const {
        return decodeEnvelope<RemoteClipboardCommand>(sentOn("clipboard.command").back().data).payload;
    }
    void answer(RemoteClipboardResult result, const std::string &from = {}) {
        currentRoom()->receiveData({"PA_host", from.empty() ? hostIdentity(alpha) : from},
                                   encodeEnvelope(session(), std::move(result)), "clipboard.result");
        clock.drain();
    }
};

struct PasteCase {
    const char *name;
    std::optional<QString> text;
    bool sent;
    QString notice;
};
class PasteText : public Clipboard, public testing::WithParamInterface<PasteCase> {};

TEST_P(PasteText, IsCheckedBeforeItIsSent) {
    const auto &c = GetParam();
    connectToAlpha();
    pasteboard.contents = c.text;
    model->pasteLocalClipboard();
    EXPECT_EQ(notice(), c.notice);
    ASSERT_EQ(sentOn("clipboard.command").size(), c.sent ? 1u : 0u);
    if (c.sent) {
        const auto command = lastCommand();
        EXPECT_EQ(command.operation, RemoteClipboardOperation::paste);
        EXPECT_EQ(command.text, c.text->toStdString());
        EXPECT_TRUE(state().pendingClipboardRequests.contains(command.requestID));
    } else {
        clock.advance(2s);
        EXPECT_EQ(notice(), std::nullopt) << "a refusal shows for 2 s";
    }
}
INSTANTIATE_TEST_SUITE_P(
    Sizes, PasteText,
    testing::Values(PasteCase{"NoText", std::nullopt, false, "Clipboard has no text."},
                    PasteCase{"Empty", QString(), false, "Clipboard has no text."},
                    PasteCase{"Exactly16KBInTwoByteCharacters", QString(8192, QChar(0x00e9)), true, "Pasting on Mac…"},
                    PasteCase{"OneByteOver", QString(8192, QChar(0x00e9)) + "x", false,
                              "Clipboard text is larger than 16 KB."}),
    [](const auto &info) { return std::string(info.param.name); });

struct ResultCase {
    const char *name;
    RemoteClipboardOperation operation;
    bool succeeded;
    std::optional<std::string> text;
    std::optional<std::string> message;
    QString notice;
    std::optional<QString> pasteboardAfter;
};
class ClipboardResult : public Clipboard, public testing::WithParamInterface<ResultCase> {};

TEST_P(ClipboardResult, ReplacesThePendingNoticeForTwoSeconds) {
    const auto &c = GetParam();
    connectToAlpha();
    pasteboard.contents = "local";
    model->sendClipboardCommand({testUuid(5), c.operation, std::nullopt}, "Working…");
    EXPECT_EQ(notice(), "Working…");
    clock.advance(2500ms);
    EXPECT_EQ(notice(), "Working…") << "the pending notice has no timer of its own";
    answer({testUuid(5), c.operation, c.succeeded, c.text, c.message});
    EXPECT_EQ(notice(), c.notice);
    EXPECT_EQ(pasteboard.contents, c.pasteboardAfter);
    clock.advance(1s);
    EXPECT_EQ(notice(), c.notice) << "the reply timer finds the request answered";
    clock.advance(1s);
    EXPECT_EQ(notice(), std::nullopt);
}
INSTANTIATE_TEST_SUITE_P(
    Results, ClipboardResult,
    testing::Values(
        ResultCase{"Copied", RemoteClipboardOperation::copy, true, "from the Mac", std::nullopt, "Copied from Mac.",
                   "from the Mac"},
        ResultCase{"CopyWithoutText", RemoteClipboardOperation::copy, true, std::nullopt, std::nullopt, "Pasted on Mac.",
                   "local"},
        ResultCase{"Pasted", RemoteClipboardOperation::paste, true, std::nullopt, std::nullopt, "Pasted on Mac.", "local"},
        ResultCase{"FailedWithReason", RemoteClipboardOperation::paste, false, std::nullopt, "No focused text field.",
                   "No focused text field.", "local"},
        ResultCase{"FailedWithoutReason", RemoteClipboardOperation::copy, false, "ignored", std::nullopt,
                   "Clipboard command failed.", "local"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Clipboard, ALateResultFindsTheRequestExpired) {
    connectToAlpha();
    pasteboard.contents = "local";
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    clock.advance(3s);
    EXPECT_EQ(notice(), "The Mac did not respond to the clipboard command.");
    clock.advance(500ms);
    answer({testUuid(5), RemoteClipboardOperation::copy, true, "late", std::nullopt});
    EXPECT_EQ(notice(), "The Mac did not respond to the clipboard command.");
    EXPECT_EQ(pasteboard.contents, "local");
    clock.advance(1500ms);
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(Clipboard, AResultNobodyAskedForIsDropped) {
    connectToAlpha();
    pasteboard.contents = "local";
    answer({testUuid(6), RemoteClipboardOperation::copy, true, "unasked", std::nullopt});
    EXPECT_EQ(pasteboard.contents, "local");
    EXPECT_EQ(pasteboard.writes, 0);
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(Clipboard, ACommandThatCannotBeSentSaysSoForTwoSeconds) {
    connectToAlpha();
    currentRoom()->failPublishData(room::RoomError(room::RoomError::Case::notConnected));
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    EXPECT_EQ(notice(), "Clipboard command could not be sent.");
    EXPECT_TRUE(state().pendingClipboardRequests.empty());
    clock.advance(2s);
    EXPECT_EQ(notice(), std::nullopt);
}

TEST_F(Clipboard, AnOlderTimerNeverClearsANewerNotice) {
    connectToAlpha();
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::paste, "a"}, "Pasting on Mac…");
    answer({testUuid(5), RemoteClipboardOperation::paste, true, std::nullopt, std::nullopt});  // "Pasted" until 2 s
    clock.advance(1s);
    pasteboard.contents.reset();
    model->pasteLocalClipboard();  // "Clipboard has no text." until 3 s
    clock.advance(1s);
    EXPECT_EQ(notice(), "Clipboard has no text.");
    clock.advance(1s);
    EXPECT_EQ(notice(), std::nullopt);
}

// Notices that come quickly show one at a time, each for its full time unless a newer one
// replaces it; a repeated text starts its time again.
TEST_F(Clipboard, ANoticeShowsForItsFullTimeOrUntilANewerOne) {
    connectToAlpha();
    const auto paste = [this](int id) {
        model->sendClipboardCommand({testUuid(id), RemoteClipboardOperation::paste, "a"}, "Pasting on Mac…");
        answer({testUuid(id), RemoteClipboardOperation::paste, true, std::nullopt, std::nullopt});
    };
    paste(5);
    clock.advance(1500ms);
    paste(6);
    clock.advance(1s);
    EXPECT_EQ(notice(), "Pasted on Mac.") << "the first notice's time does not end the second";
    clock.advance(1s);
    EXPECT_EQ(notice(), std::nullopt);

    paste(7);
    clock.advance(1500ms);
    model->sendClipboardCommand({testUuid(8), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    clock.advance(1s);
    EXPECT_EQ(notice(), "Copying from Mac…") << "a pending notice has no time, nor inherits one";
}

TEST_F(Clipboard, ATeardownDiscardsPendingRequestsSilently) {
    connectToAlpha();
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    parts().mediaFailed = true;  // the session is lost at the next pass and torn down
    clock.advance(1s);
    EXPECT_TRUE(state().pendingClipboardRequests.empty());
    EXPECT_EQ(notice(), std::nullopt);
    clock.advance(3s);
    EXPECT_EQ(notice(), std::nullopt) << "the reply timer finds nothing to expire";
}

TEST_F(Clipboard, OnlyTheSessionsHostWritesThisComputersClipboard) {
    connectToAlpha();
    pasteboard.contents = "local";
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    answer({testUuid(5), RemoteClipboardOperation::copy, true, "planted", std::nullopt}, "client-other");
    EXPECT_EQ(pasteboard.contents, "local");
    EXPECT_TRUE(state().pendingClipboardRequests.contains(testUuid(5)));
}

// Every inbound topic under every rule of acceptance.
enum class Topic { clipboardResult, endSession, hostSignedOut, displayState };
enum class Sender { theHost, anotherParticipant, anotherSession, version2, aReplacedRoom };
struct InboundCase {
    const char *name;
    Topic topic;
    Sender sender;
};
class Inbound : public Clipboard, public testing::WithParamInterface<InboundCase> {
protected:
    const protocol::DisplayCatalog catalog{{{1, "Built-in", 3024, 1964, 2, true}, {2, "Studio", 5120, 2880, 2, false}},
                                           {{2, 1, "Desktop 1", true}},
                                           2};

    QByteArray dataOf(Topic topic, protocol::Uuid sessionID, std::uint16_t version) const {
        switch (topic) {
        case Topic::clipboardResult:
            return encodeEnvelope(sessionID, RemoteClipboardResult{testUuid(5), RemoteClipboardOperation::copy, true,
                                                                   "from the Mac", std::nullopt},
                                  version);
        case Topic::endSession: return encodeEnvelope(sessionID, RemoteSystemAction::endSession, version);
        case Topic::hostSignedOut: return encodeEnvelope(sessionID, RemoteSystemAction::hostSignedOut, version);
        case Topic::displayState: return encodeEnvelope(sessionID, catalog, version);
        }
        return {};
    }
    static std::string topicOf(Topic topic) {
        switch (topic) {
        case Topic::clipboardResult: return "clipboard.result";
        case Topic::endSession:
        case Topic::hostSignedOut: return "system.action";
        case Topic::displayState: return "display.state";
        }
        return {};
    }
    bool acted(Topic topic) const {
        switch (topic) {
        case Topic::clipboardResult: return pasteboard.contents == "from the Mac";
        case Topic::endSession:
        case Topic::hostSignedOut:
            return !state().desiredHost && state().mediaFailed &&
                   error() == "The Mac ended the session. Tap Connect to start again.";
        case Topic::displayState:
            return state().availableDisplays.value() == catalog.displays &&
                   state().availableDesktops.value() == catalog.desktops && state().activeDisplayID.value() == 2u &&
                   model->activeDisplay() == catalog.displays[1];
        }
        return false;
    }
};

TEST_P(Inbound, IsTakenOnlyFromTheSessionsHostInTheCurrentRoom) {
    const auto &c = GetParam();
    connectToAlpha();
    pasteboard.contents = "local";
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    auto room = currentRoom();
    std::string from = hostIdentity(alpha);
    auto sessionID = session();
    std::uint16_t version = 1;
    switch (c.sender) {
    case Sender::theHost: break;
    case Sender::anotherParticipant: from = "client-other"; break;
    case Sender::anotherSession: sessionID = testUuid(77); break;
    case Sender::version2: version = 2; break;
    case Sender::aReplacedRoom: break;
    }
    const auto data = dataOf(c.topic, sessionID, version);
    if (c.sender == Sender::aReplacedRoom) {
        // An event the old room reported after the model made a new one.
        room->receiveData({"PA_host", from}, data, topicOf(c.topic));
        attempt->context().room.replace();
        clock.drain();
    } else {
        room->receiveData({"PA_host", from}, data, topicOf(c.topic));
        clock.drain();
    }
    EXPECT_EQ(acted(c.topic), c.sender == Sender::theHost);
}
INSTANTIATE_TEST_SUITE_P(
    Rules, Inbound,
    testing::Values(InboundCase{"ClipboardResultFromTheHost", Topic::clipboardResult, Sender::theHost},
                    InboundCase{"ClipboardResultFromAnother", Topic::clipboardResult, Sender::anotherParticipant},
                    InboundCase{"ClipboardResultOfAnotherSession", Topic::clipboardResult, Sender::anotherSession},
                    InboundCase{"ClipboardResultVersion2", Topic::clipboardResult, Sender::version2},
                    InboundCase{"ClipboardResultFromAReplacedRoom", Topic::clipboardResult, Sender::aReplacedRoom},
                    InboundCase{"EndSessionFromTheHost", Topic::endSession, Sender::theHost},
                    InboundCase{"EndSessionFromAnother", Topic::endSession, Sender::anotherParticipant},
                    InboundCase{"EndSessionOfAnotherSession", Topic::endSession, Sender::anotherSession},
                    InboundCase{"EndSessionFromAReplacedRoom", Topic::endSession, Sender::aReplacedRoom},
                    InboundCase{"HostSignedOutFromTheHost", Topic::hostSignedOut, Sender::theHost},
                    InboundCase{"HostSignedOutFromAnother", Topic::hostSignedOut, Sender::anotherParticipant},
                    InboundCase{"DisplayStateFromTheHost", Topic::displayState, Sender::theHost},
                    InboundCase{"DisplayStateFromAnother", Topic::displayState, Sender::anotherParticipant},
                    InboundCase{"DisplayStateOfAnotherSession", Topic::displayState, Sender::anotherSession},
                    InboundCase{"DisplayStateVersion2", Topic::displayState, Sender::version2},
                    InboundCase{"DisplayStateFromAReplacedRoom", Topic::displayState, Sender::aReplacedRoom}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Messages, TheHostsOtherSystemActionsAndUnknownTopicsChangeNothing) {
    connectToAlpha();
    for (const auto action : {RemoteSystemAction::missionControl, RemoteSystemAction::refreshConnection}) {
        currentRoom()->receiveData({"PA_host", hostIdentity(alpha)}, encodeEnvelope(session(), action), "system.action");
    }
    currentRoom()->receiveData({"PA_host", hostIdentity(alpha)}, "{not json", "display.state");
    currentRoom()->receiveData({"PA_host", hostIdentity(alpha)},
                               encodeEnvelope(session(), RemoteSystemAction::endSession), "control.reliable");
    clock.drain();
    EXPECT_EQ(state().desiredHost, alpha);
    EXPECT_FALSE(state().mediaFailed);
    EXPECT_EQ(error(), std::nullopt);
}

TEST_F(Messages, OverTheTunnelTheHostsSystemActionsDisplaysAndClipboardResultsCount) {
    const auto tunnel = connectOverTunnel();
    pasteboard.contents = "local";
    model->sendClipboardCommand({testUuid(5), RemoteClipboardOperation::copy, std::nullopt}, "Copying from Mac…");
    ASSERT_TRUE(tunnel->handler);
    tunnel->handler("clipboard.result", encodeEnvelope(session(), RemoteClipboardResult{testUuid(5),
                                                                                       RemoteClipboardOperation::copy,
                                                                                       true, "over the tunnel", std::nullopt}));
    const protocol::DisplayCatalog catalog{{{4, "Built-in", 2560, 1600, 2, true}}, {}, 4};
    tunnel->handler("display.state", encodeEnvelope(testUuid(77), catalog));
    clock.drain();
    EXPECT_EQ(pasteboard.contents, "over the tunnel");
    EXPECT_TRUE(state().availableDisplays.value().empty()) << "another session's catalog";

    tunnel->handler("display.state", encodeEnvelope(session(), catalog));
    clock.drain();
    EXPECT_EQ(state().availableDisplays.value(), catalog.displays);
    EXPECT_EQ(state().activeDisplayID.value(), 4u);

    tunnel->handler("system.action", encodeEnvelope(session(), RemoteSystemAction::hostSignedOut));
    clock.drain();
    EXPECT_EQ(state().desiredHost, std::nullopt);
    EXPECT_EQ(error(), "The Mac ended the session. Tap Connect to start again.");
    clock.advance(1s);
    EXPECT_EQ(status(), "The Mac ended the session. Tap Connect to start again.");
    EXPECT_EQ(tunnel->stops, 1);
}

TEST_F(Messages, TeardownEndsTheSessionAtTheControlPlaneBeforeItStopsTheTunnel) {
    const auto tunnel = connectOverTunnel();
    tunnel->onStop = [this] { journal.push_back("tunnel stop"); };
    auto track = std::make_shared<room::RemoteVideoTrack>("direct-screen");
    auto observer = std::make_shared<ScreenFrameObserver>(clock, [](std::uint64_t) {});
    track->addRenderer(observer);
    parts().directVideoTrack.set(track);
    parts().directFrameObserver = observer;
    journal.clear();
    disconnect();
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].rfind("DELETE https://mac.example:8443/tolvan-remote/sessions/", 0), 0u) << journal[0];
    EXPECT_EQ(journal[1], "tunnel stop");
    EXPECT_EQ(state().directPeerTunnel, nullptr);
    EXPECT_EQ(track->rendererCount(), 0u);
    EXPECT_EQ(state().directVideoTrack.value(), nullptr);
    EXPECT_EQ(state().directFrameObserver, nullptr);
    EXPECT_EQ(state().activeSessionId, std::nullopt);
    EXPECT_EQ(state().connectedAt.value(), std::nullopt);
}

// A tunnel that lost its path would hold the session's end for its whole time-out, and the next
// attempt behind it: through a closed tunnel none is sent, through an open one it waits 2 s.
TEST_F(Messages, TheSessionsEndThroughATunnelWaitsAFewSecondsAtMost) {
    {
        const auto tunnel = connectOverTunnel();
        tunnel->open = false;
        disconnect();
        EXPECT_TRUE(http->requestsOf("DELETE").empty());
        EXPECT_EQ(tunnel->stops, 1);
    }
    const auto tunnel = connectOverTunnel();
    http->holdNext();
    Running disconnecting(model->disconnect());
    clock.drain();
    ASSERT_TRUE(http->isHolding());
    clock.advance(1900ms);
    EXPECT_FALSE(disconnecting.done());
    clock.advance(100ms);
    async::runUntil([&] { return disconnecting.done(); });
    EXPECT_EQ(tunnel->stops, 1);
    EXPECT_EQ(state().directPeerTunnel, nullptr);
}

TEST_F(Messages, ATeardownWithoutACredentialSendsNoDelete) {
    connectToAlpha();
    parts().activeSessionCredential.reset();
    disconnect();
    EXPECT_TRUE(http->requestsOf("DELETE").empty());
    EXPECT_EQ(state().activeSessionId, std::nullopt);
    EXPECT_EQ(state().activeSessionControlPlane, std::nullopt);
}

struct DurationCase {
    const char *name;
    std::chrono::milliseconds elapsed;
    const char *text;
};
class Duration : public testing::TestWithParam<DurationCase> {};

TEST_P(Duration, CountsWholeSecondsFromTheFirstConfirmedFrame) {
    const auto connectedAt = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    EXPECT_EQ(connectedDurationText(connectedAt, connectedAt + GetParam().elapsed), GetParam().text);
}
INSTANTIATE_TEST_SUITE_P(Texts, Duration,
                         testing::Values(DurationCase{"Start", 0ms, "00:00"}, DurationCase{"UnderASecond", 999ms, "00:00"},
                                         DurationCase{"FiftyNine", 59s, "00:59"},
                                         DurationCase{"LastMinuteOfTheHour", 3599s, "59:59"},
                                         DurationCase{"OneHour", 3600s, "1:00:00"},
                                         DurationCase{"PastADay", 90000s, "25:00:00"},
                                         DurationCase{"BeforeTheStart", -5s, "00:00"}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Messages, TheSessionClockRunsFromTheFirstConfirmedFrameOnly) {
    offer({alpha});
    EXPECT_EQ(model->connectedDurationText(clock.wallTime()), "00:00");
    attempt->then(FakeConnectionAttempt::succeeds());
    connectSelected();
    EXPECT_EQ(model->connectedDurationText(clock.wallTime() + 75s), "01:15");
}

}  // namespace
}  // namespace tolvan::controller

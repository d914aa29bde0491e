// The controller's messages as the host takes them: from the room only from the session's
// controller, over the tunnel only for a session on the tunnel, each topic to its handler; the
// room's events; and the host's own messages, numbered and addressed to the controller alone.
#include "SessionFixture.h"

#include "core/ControllerDeviceProfile.h"
#include "core/DisplayCatalog.h"
#include "core/DisplaySelection.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteSystemAction.h"
#include "core/ScreenReceipt.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "room/RoomError.h"

namespace tolvan::hostsession::testing {
namespace {

using ::testing::ElementsAre;
using protocol::RemoteInputEvent;
using protocol::RemoteSystemAction;

// Carried by both input topics, so that what was injected can be compared with what was sent.
const RemoteInputEvent kKey = RemoteInputEvent::Key{4, protocol::KeyPhase::down, {}, false};

// Base of the room tests and, further down, of the tunnel tests: it brings a session to the point
// where input counts and gathers what reached the handlers into one list.
class MessageDispatchTest : public SessionFixture {
protected:
    // A room session whose controller confirmed the screen, so that its input counts.
    Uuid confirmedSession() {
        // The order matters: the host polls first, then the controller connects, then it confirms
        // a frame. Without the receipt the host would drop input, and the cases of
        // control.reliable and input.lossy would fail.
        startPolling();
        const auto session = connect().sessionId;
        receipt(session, 1);
        return session;
    }
    // Everything the handlers were given.
    std::vector<std::string> handled() const {
        // The list is ordered by kind of handler, not by arrival: system actions, display
        // selections, profiles, clipboard commands, then input. A test that sends several messages
        // must expect them in this order. Published display states are recorded by the same double
        // but left out, since they are the host's own doing and not the answer to a message.
        auto calls = devices->callsOf("systemAction");
        for (const auto &prefix : {"displaySelection", "controllerProfile", "clipboardCommand"}) {
            const auto more = devices->callsOf(prefix);
            calls.insert(calls.end(), more.begin(), more.end());
        }
        // The injector keeps its events in a list of its own, so each one is added here as a bare
        // "inject". What the event held has to be checked on the injector itself.
        for (std::size_t i = 0; i < injector->injected.size(); ++i) calls.push_back("inject");
        return calls;
    }
    // Spells out the sender and the version that a test may want to be wrong. An identity of
    // std::nullopt leaves the sender to the fixture, which then sends as the controller.
    template <class Payload>
    void sendAs(const std::string &topic, const Payload &payload, const Uuid &s, std::optional<std::string> identity,
                std::uint16_t version) {
        send(topic, payload, s, std::move(identity), version);
    }
};

// Each topic that the host acts on, with what its handling records.
const std::vector<std::pair<std::string, std::string>> kTopics = {
    {"system.action", "systemAction missionControl room"},
    {"display.select", "displaySelection 1 room"},
    {"controller.profile", "controllerProfile Ada's iPad"},
    {"clipboard.command", "clipboardCommand paste"},
    {"control.reliable", "inject"},
    {"input.lossy", "inject"},
};

// Runs each test once for each row of kTopics. The first string of the parameter is the topic to
// send on, the second the record that handled() must then hold.
class EveryTopic : public MessageDispatchTest,
                   public ::testing::WithParamInterface<std::pair<std::string, std::string>> {
public:
    // With the defaults this is a message the host accepts, so a test spoils one argument at a
    // time and knows what the refusal was for. A new row in kTopics needs a branch here too:
    // without one nothing is sent, and the tests that expect silence would pass without having
    // tested anything.
    void sendIt(const Uuid &s, std::optional<std::string> identity = std::nullopt, std::uint16_t version = 1) {
        const auto &topic = GetParam().first;
        if (topic == "system.action") sendAs(topic, RemoteSystemAction::missionControl, s, identity, version);
        if (topic == "display.select") sendAs(topic, protocol::DisplaySelection{1}, s, identity, version);
        if (topic == "controller.profile") {
            sendAs(topic, protocol::ControllerDeviceProfile{protocol::ControllerDeviceFamily::iPad, "Ada's iPad"}, s,
                   identity, version);
        }
        if (topic == "clipboard.command") {
            sendAs(topic,
                   protocol::RemoteClipboardCommand{Uuid::random(), protocol::RemoteClipboardOperation::paste,
                                                    std::string("hello")},
                   s, identity, version);
        }
        // The two input topics differ in name alone here; both carry the same key event and must
        // end at the injector.
        if (topic == "control.reliable" || topic == "input.lossy") sendAs(topic, kKey, s, identity, version);
    }
};

TEST_P(EveryTopic, FromTheControllerReachesItsHandler) {
    const auto session = confirmedSession();
    sendIt(session);
    // ElementsAre compares the whole list, so a message handled twice, or by a second handler as
    // well, fails too.
    EXPECT_THAT(handled(), ElementsAre(GetParam().second));
}

TEST_P(EveryTopic, FromAnotherParticipantIsIgnored) {
    // The screen is confirmed although nothing should get through. Otherwise the input topics
    // would be dropped for want of a receipt, and the sender would not be what is tested.
    const auto session = confirmedSession();
    sendIt(session, std::string("client-" + Uuid::random().toLowerString()));
    // The second stranger has a host's kind of identity instead of a client's; neither may stand
    // in for the controller.
    sendIt(session, std::string("host-1"));
    EXPECT_TRUE(handled().empty());
}

TEST_P(EveryTopic, OfAnotherVersionOrSessionIsIgnored) {
    const auto session = confirmedSession();
    // One fault in each message: first the right session with version 2, then version 1 with a
    // session that does not exist.
    sendIt(session, std::nullopt, 2);
    sendIt(Uuid::random());
    EXPECT_TRUE(handled().empty());
}

TEST_P(EveryTopic, FromTheRoomOfAnEndedSessionIsIgnored) {
    const auto first = confirmedSession();
    // Held from before the second connect, so that messages can still be delivered through the
    // first session's room once it is over.
    auto &oldRoom = room();
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    // Lets the work that the leaving set off finish, so that the first session has ended before
    // the next one connects.
    clock.drain();
    const auto second = connect().sessionId;
    receipt(second, 1);
    // The envelope names the second session and the sender is its controller, so the room it came
    // through is the one thing wrong. A host that checked just the session and the sender would
    // inject this key.
    oldRoom.receiveData({"PA_controller", controllerIdentity()}, envelope(kKey, second), "control.reliable");
    // Accepting this one would end the second session, which is why the active session is checked
    // below as well as the handlers.
    oldRoom.receiveData({"PA_controller", controllerIdentity()}, envelope(RemoteSystemAction::endSession, second),
                        "system.action");
    clock.drain();
    EXPECT_TRUE(handled().empty());
    EXPECT_EQ(sessionState().activeSessionId, second);
    (void)first;
}

// GoogleTest allows letters, digits and underscores in the name of a parameterized test, so the
// dot has to go: "system.action" becomes "system_action".
INSTANTIATE_TEST_SUITE_P(Room, EveryTopic, ::testing::ValuesIn(kTopics), [](const auto &info) {
    std::string name = info.param.first;
    std::replace(name.begin(), name.end(), '.', '_');
    return name;
});

TEST_F(MessageDispatchTest, UndecodableUnknownAndHostBoundTopicsDoNothing) {
    const auto session = confirmedSession();
    // Handed to the room as raw bytes, without an envelope, so that parsing itself fails. The host
    // has to drop it and keep the session.
    room().receiveData({"PA_controller", controllerIdentity()}, "not json", "control.reliable");
    // A sound envelope of the current session on a topic the host does not know: a valid payload
    // alone must not bring it to the injector.
    room().receiveData({"PA_controller", controllerIdentity()}, envelope(kKey, session), "keyboard");
    // This topic and the next are ones the host sends to the controller. Coming the other way,
    // even from the controller itself, they have no handler.
    send("display.state", protocol::DisplayCatalog{}, session);
    send("clipboard.result",
         protocol::RemoteClipboardResult{Uuid::random(), protocol::RemoteClipboardOperation::copy, true, "x", {}},
         session);
    clock.drain();
    EXPECT_TRUE(handled().empty());
    EXPECT_EQ(sessionState().activeSessionId, session);
}

// Input has to pass two gates: a receipt less than 12 s old, and the permission to post events.
// The clock and the permission are moved one at a time, so that a wrong count points to one of
// them.
TEST_F(MessageDispatchTest, InputWaitsForAFreshReceiptAndEventPosting) {
    startPolling();
    const auto session = connect().sessionId;
    send("control.reliable", kKey, session);
    EXPECT_TRUE(injector->injected.empty());  // no receipt yet

    receipt(session, 1);
    send("control.reliable", kKey, session);
    ASSERT_EQ(injector->injected.size(), 1u);
    EXPECT_EQ(injector->injected[0].event, kKey);
    // The injector gets the event unchanged, together with the id of the active display.
    EXPECT_EQ(injector->injected[0].activeDisplayID, 1u);

    // No time has passed since the receipt, so the denied permission alone stops this event. It is
    // granted again before the clock moves, to leave the receipt's age as the one gate for the
    // rest.
    state().eventPostingPermission.set(protocol::PermissionState::denied);
    send("input.lossy", kKey, session);
    EXPECT_EQ(injector->injected.size(), 1u);
    state().eventPostingPermission.set(protocol::PermissionState::granted);

    // At 11.9 s the receipt still counts and the injected events go from 1 to 2. At 12.0 s it no
    // longer does and they stay at 2, so the limit itself is already too old.
    clock.advance(11900ms);
    send("input.lossy", kKey, session);
    EXPECT_EQ(injector->injected.size(), 2u);
    clock.advance(100ms);  // 12 s after the receipt
    send("input.lossy", kKey, session);
    EXPECT_EQ(injector->injected.size(), 2u);
}

TEST_F(MessageDispatchTest, OnlyTheControllerLeavingEndsTheSessionAndItIsNotTold) {
    startPolling();
    const auto session = connect().sessionId;
    // Another client, with an identity of the same form but a different id.
    room().removeRemoteParticipant({"PA_other", "client-" + Uuid::random().toLowerString()});
    clock.drain();
    EXPECT_EQ(sessionState().activeSessionId, session);

    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    // The controller has already left, so no message about the end is sent to it, while the
    // control plane is told of the ended session exactly once.
    EXPECT_TRUE(sent<RemoteSystemAction>("system.action").empty());
    EXPECT_THAT(controlPlane->endedSessions, ElementsAre(session));

    // Without a session a participant leaving changes nothing.
    const auto status = state().statusMessage.value();
    room().removeRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    EXPECT_EQ(state().statusMessage.value(), status);
}

TEST_F(MessageDispatchTest, AJoiningParticipantIsSentTheDisplayState) {
    startPolling();
    connect();
    // Counted after the connect and compared by difference, so that display states published while
    // connecting do not disturb the test.
    const auto before = devices->callsOf("publishDisplayState").size();
    room().addRemoteParticipant({"PA_controller", controllerIdentity()});
    clock.drain();
    EXPECT_EQ(devices->callsOf("publishDisplayState").size(), before + 1);
}

// A name for the test and the event to set off in the session's room. Both cases must lead to the
// same repair.
struct Interruption {
    const char *name;
    std::function<void(room::RecordingRoom &)> happen;
};
class RoomInterruption : public MessageDispatchTest, public ::testing::WithParamInterface<Interruption> {};

TEST_P(RoomInterruption, RepairsTheSessionsRoute) {
    const auto session = confirmedSession();
    // Set by hand, so that the check below can tell a cleared endpoint from one that was not there
    // to begin with.
    state().lastPublishedEndpoint = protocol::Url::parse("https://198.51.100.4:20443");
    GetParam().happen(room());
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    // The host remembers the session as ended on its own side, in addition to having no active
    // one.
    EXPECT_EQ(sessionState().locallyEndedSessionId, session);
    // The mappings are reset once, with no other call to the port mapping.
    EXPECT_THAT(portMapping->calls, ElementsAre("reset"));
    EXPECT_FALSE(state().lastPublishedEndpoint);
    EXPECT_EQ(state().statusMessage.value(),
              QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
    EXPECT_TRUE(sent<RemoteSystemAction>("system.action").empty());
}

INSTANTIATE_TEST_SUITE_P(
    Room, RoomInterruption,
    ::testing::Values(Interruption{"Disconnected",
                                   [](room::RecordingRoom &r) {
                                       // The room is over for good here. In the other case it has
                                       // merely begun to reconnect, and the host repairs the route
                                       // without waiting to see whether that succeeds.
                                       r.endRoom(room::RoomError(room::RoomError::Case::serverClosed));
                                   }},
                      Interruption{"Reconnecting", [](room::RecordingRoom &r) { r.startReconnecting(); }}),
    [](const auto &info) { return std::string(info.param.name); });

// The first session sends three messages: the display state is 1, the action 2 and the word that
// the session ends 3. The second session's display state is then 4, not 1, because the count
// belongs to the host and not to the session.
TEST_F(MessageDispatchTest, TheHostsMessagesAreNumberedOnceForItsLifeAndGoToTheControllerAlone) {
    startPolling();
    const auto first = connect().sessionId;
    session->messenger().send("display.state", protocol::DisplayCatalog{});
    session->messenger().notifyController(RemoteSystemAction::missionControl);
    async::runTask(session->endActiveSession({}, true));
    const auto second = connect().sessionId;
    session->messenger().send("display.state", protocol::DisplayCatalog{});

    std::vector<std::uint64_t> sequences;
    std::vector<Uuid> sessions;
    // The messages are gathered over the rooms of both sessions in the order the rooms were made,
    // so the sequence numbers must come out ascending across them.
    for (const auto &r : rooms) {
        for (const auto &d : r->inner().sentData()) {
            // Exactly one destination: an empty list would fail here, as would a further
            // participant.
            EXPECT_THAT(d.destinations, ElementsAre(controllerIdentity())) << d.topic;
            EXPECT_EQ(d.reliability, room::DataReliability::Reliable);
            const auto e = protocol::parseJson(d.data.toStdString());
            sequences.push_back(e.at("sequence").get<std::uint64_t>());
            sessions.push_back(*Uuid::parse(e.at("sessionID").get<std::string>()));
            EXPECT_EQ(e.at("protocolVersion"), 1);
        }
    }
    EXPECT_THAT(sequences, ElementsAre(1, 2, 3, 4));
    EXPECT_THAT(sessions, ElementsAre(first, first, first, second));
}

TEST_F(MessageDispatchTest, AControllerWithoutADeviceIdIsSentNothingAndHeardNot) {
    startPolling();
    const auto session = connect(std::nullopt).sessionId;
    // The local session id hides the fixture's member of the same name, hence this->.
    this->session->messenger().send("display.state", protocol::DisplayCatalog{});
    EXPECT_TRUE(room().sentData().empty());
    // The prefix with nothing after it is what joining it to an absent id would give. It must not
    // pass for the identity of a controller that has none.
    send("system.action", RemoteSystemAction::missionControl, session, std::string("client-"));
    EXPECT_TRUE(handled().empty());
}

// --- The tunnel.

class TunnelDispatchTest : public MessageDispatchTest {
protected:
    // The screen is left unconfirmed, so a test that wants its input to count has to call
    // tunnelReceipt first.
    Uuid tunnelSession() {
        startPolling();
        openTunnel();
        return connectOverTunnel().sessionId;
    }
    // The label chooses between a receipt for a frame and the word that it is still displayed; the
    // payload has the same form for both.
    void tunnelReceipt(const Uuid &s, std::uint64_t frame, const char *label = "screen.received") {
        sendOverTunnel(label, protocol::ScreenReceipt{"direct-screen", frame}, s);
    }
};

TEST_F(TunnelDispatchTest, ReceiptsConfirmTheScreenAndStillDisplayedKeepsThemFresh) {
    const auto session = tunnelSession();
    tunnelReceipt(session, 0, "screen.still-displayed");  // before the first receipt: nothing
    EXPECT_FALSE(sessionState().screenReceiptGate->receivedAt());

    tunnelReceipt(session, 3);
    EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());
    EXPECT_EQ(sessionLog->activities.size(), 1u) << "a tunnel session is logged as a room session is";

    // The receipt is renewed at 10 s with the same frame number, 3. Input at 21.9 s is 11.9 s
    // after the renewal and passes, though the first receipt would long be too old. At 22.0 s the
    // 12 s are up and the count stays at 1.
    clock.advance(10s);
    tunnelReceipt(session, 3, "screen.still-displayed");
    clock.advance(11900ms);
    sendOverTunnel("control.reliable", kKey, session);
    EXPECT_EQ(injector->injected.size(), 1u);
    clock.advance(100ms);
    sendOverTunnel("control.reliable", kKey, session);
    EXPECT_EQ(injector->injected.size(), 1u);
}

TEST_F(TunnelDispatchTest, InputBeforeTheFirstReceiptIsDropped) {
    // Being connected over the tunnel is not enough: as in a room, input waits until the
    // controller has confirmed the screen.
    const auto session = tunnelSession();
    sendOverTunnel("input.lossy", kKey, session);
    EXPECT_TRUE(injector->injected.empty());
}

// The tunnel's screen stopped on its own (its monitor went, say): the display to share is shared
// anew over the tunnel and the session goes on; when that fails, the session is repaired at once
// (before, only the receipts' watchdog noticed, and not while the controller's liveness kept
// them fresh).
TEST_F(TunnelDispatchTest, ADirectScreenThatStopsOnItsOwnIsSharedAnewOrTheSessionRepaired) {
    const auto session = tunnelSession();
    tunnelReceipt(session, 1);
    // The test plays the tunnel's part and calls the handler itself, so it stops here if the host
    // has not set one.
    ASSERT_TRUE(tunnel->screenStopHandler);
    // Forgets the share that began with the session, so that the one found below can only be the
    // new one.
    tunnel->calls.clear();
    tunnel->screenStopHandler();
    clock.drain();
    EXPECT_EQ(sessionState().activeSessionId, session);
    EXPECT_THAT(tunnel->calls, ::testing::Contains("startDirectScreenShare:1"));
    EXPECT_TRUE(portMapping->calls.empty());

    // Makes the next attempt to share fail, which takes the second path: the session ends and its
    // route is repaired.
    tunnel->screenShareFailure = std::make_exception_ptr(std::runtime_error("the display went"));
    tunnel->screenStopHandler();
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(std::ranges::count(tunnel->calls, "drop"), 0) << "the connection itself still works";
    EXPECT_FALSE(portMapping->calls.empty()) << "the router mappings are reset, as by the watchdog";
    EXPECT_EQ(state().statusMessage.value(),
              QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
}

// The controller stopped confirming the screen while the connection did not notice its own loss
// (its uplink went, say): the repair also gives the connection up, so that the tunnel listens
// again and the controller's next offer is answered.
TEST_F(TunnelDispatchTest, ExpiredReceiptsOfATunnelSessionGiveItsConnectionUp) {
    const auto session = tunnelSession();
    tunnelReceipt(session, 1);
    // At 5 s the receipt is still fresh and the connection is left alone. At 20 s, with no other
    // receipt in between, the session has been given up and the connection dropped, once.
    clock.advance(5s);
    EXPECT_EQ(std::ranges::count(tunnel->calls, "drop"), 0);
    clock.advance(15s);
    clock.drain();
    EXPECT_FALSE(sessionState().activeSessionId);
    EXPECT_EQ(state().statusMessage.value(),
              QStringLiteral("[TR-SESSION-002] Connection lost. Repairing the public route automatically…"));
    EXPECT_EQ(std::ranges::count(tunnel->calls, "drop"), 1);
}

// The tunnel carries what the room does: actions, selections, the profile and clipboard commands.
TEST_F(TunnelDispatchTest, ActionsSelectionsProfilesAndClipboardGoToTheirHandlers) {
    const auto session = tunnelSession();
    tunnelReceipt(session, 1);
    sendOverTunnel("system.action", RemoteSystemAction::refreshConnection, session);
    sendOverTunnel("display.select", protocol::DisplaySelection{1}, session);
    sendOverTunnel("controller.profile",
                   protocol::ControllerDeviceProfile{protocol::ControllerDeviceFamily::iPad, "Ada's iPad"}, session);
    sendOverTunnel("clipboard.command",
                   protocol::RemoteClipboardCommand{Uuid::random(), protocol::RemoteClipboardOperation::copy, {}},
                   session);
    // Neither of the last two may show in the list: one names another session, the other has
    // version 2. The tunnel is no way round the checks made on messages from the room.
    sendOverTunnel("system.action", RemoteSystemAction::endSession, Uuid::random());
    sendOverTunnel("system.action", RemoteSystemAction::endSession, session, 2);
    // The records of actions and selections end in "tunnel" here and in "room" above, so the
    // handlers are told which way a message came.
    EXPECT_THAT(handled(), ElementsAre("systemAction refreshConnection tunnel", "displaySelection 1 tunnel",
                                       "controllerProfile Ada's iPad", "clipboardCommand copy"));
}

TEST_F(TunnelDispatchTest, TheSessionsMessagesGoOverTheTunnelOnly) {
    tunnelSession();
    session->messenger().send("display.state", protocol::DisplayCatalog{});
    EXPECT_THAT(tunnel->calls, ::testing::Contains("send:display.state"));
    EXPECT_TRUE(room().sentData().empty());
    // Room data as such (the clipboard's answer) stays room data, here in a room never joined.
    EXPECT_THROW(session->messenger().send(
                     "clipboard.result",
                     protocol::RemoteClipboardResult{
                         Uuid::random(), protocol::RemoteClipboardOperation::copy, false, {}, std::string("no")},
                     hostsession::HostMessenger::Via::room),
                 room::RoomError);
    // Still the display state alone: a message meant for the room that fails there is not sent
    // over the tunnel instead.
    EXPECT_EQ(tunnel->sentMessages.size(), 1u);
}

TEST_F(TunnelDispatchTest, ARoomSessionIgnoresTheTunnelAndKeepsItsMessagesInTheRoom) {
    startPolling();
    const auto session = connect().sessionId;
    receipt(session, 1);
    openTunnel();  // a controller reaches the host over the tunnel meanwhile
    sendOverTunnel("screen.received", protocol::ScreenReceipt{"direct-screen", 5}, session);
    sendOverTunnel("control.reliable", kKey, session);
    sendOverTunnel("system.action", RemoteSystemAction::endSession, session);
    EXPECT_TRUE(handled().empty());
    // Frame 5 came over the tunnel and was ignored, so the last frame is still the 1 confirmed in
    // the room.
    EXPECT_EQ(sessionState().screenReceiptGate->lastFrameNumber(), 1u);

    this->session->messenger().send("display.state", protocol::DisplayCatalog{});
    // An open tunnel does not draw the host's messages to itself; the session's own route decides.
    EXPECT_TRUE(tunnel->sentMessages.empty());
    EXPECT_EQ(sent<protocol::DisplayCatalog>("display.state").size(), 1u);
}

// The session's room is never joined on the tunnel: what happens in it is none of the session's.
TEST_F(TunnelDispatchTest, TheRoomsTrafficLeavesATunnelSessionAlone) {
    const auto session = tunnelSession();
    // With the screen confirmed, a key from the room would be injected if the host took it, so the
    // empty list below means that it was refused.
    tunnelReceipt(session, 1);
    // A repair would clear this endpoint, so its presence after each event shows that none was
    // begun.
    state().lastPublishedEndpoint = protocol::Url::parse("https://198.51.100.4:20443");
    // The events run one after another on the same session, so each must leave it fit for the
    // next. The room ends last, because the others need it.
    const std::pair<const char *, std::function<void()>> events[] = {
        {"the controller's actions", [&] {
             send("system.action", RemoteSystemAction::endSession, session);
             send("control.reliable", kKey, session);
         }},
        {"the controller leaving", [&] { room().removeRemoteParticipant({"PA_controller", controllerIdentity()}); }},
        {"the room ending", [&] { room().endRoom(room::RoomError(room::RoomError::Case::serverClosed)); }},
    };
    for (const auto &[name, happen] : events) {
        SCOPED_TRACE(name);
        happen();
        clock.drain();
        EXPECT_TRUE(handled().empty());
        EXPECT_EQ(sessionState().activeSessionId, session);
        EXPECT_EQ(state().connectionState.value(), HostConnectionState::connected());
        EXPECT_TRUE(controlPlane->endedSessions.empty());
        EXPECT_TRUE(portMapping->calls.empty());
        EXPECT_TRUE(state().lastPublishedEndpoint);
    }
}

TEST_F(TunnelDispatchTest, APreparedConnectionMovesTheMediaServerToItsLoopbackRoute) {
    startPolling();
    // The host services are started first, since preparing the connection applies a route to them.
    async::runTask(hostServices.start({}));
    auto &t = openTunnel();
    async::runTask(t.connectionPreparation({}));
    EXPECT_THAT(hostServices.operations(), ::testing::Contains(hostservices::FakeHostServiceControl::Operation::applyDirectPeerRoute));

    // The next attempt to apply the route is made to fail. The error must reach whoever awaits the
    // preparation, so that a connection without its route is not taken for a prepared one.
    hostServices.enqueue(hostservices::FakeHostServiceControl::Operation::applyDirectPeerRoute,
                         hostservices::FakeHostServiceControl::failedWith(std::runtime_error("agent gone")));
    EXPECT_THROW(async::runTask(t.connectionPreparation({})), std::runtime_error);
}

}  // namespace
}  // namespace tolvan::hostsession::testing

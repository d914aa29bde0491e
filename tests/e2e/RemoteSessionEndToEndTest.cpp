// A whole remote session between two processes of ours: the host is tolvan-remote from the
// bundle on an Xvfb with two monitors, with its agent, control plane, media server, Caddy with
// pebble and the fake router; the controller is the session model in this process, signed in to
// the same account. Input and the clipboard land in X clients of the test's own on the host's
// display. Runs in a network namespace of its own: the stand's ports are fixed.
#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "core/RemoteInputEvent.h"
#include "input/testing/InputProbe.h"
#include "support/ControllerStand.h"
#include "support/SessionSteps.h"
#include "support/LocalStand.h"


#include <gtest/gtest.h>

#include <csignal>

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using e2e::eventually;
using e2e::seenUntil;
using e2e::typed;
using input::InputProbe;
using protocol::RemoteInputEvent;

const QString kReady = QStringLiteral("status: Ready. Open Tolvan Remote on a signed-in device.");
const QString kBusy = QStringLiteral("Mac busy · In use on another device");

class RemoteSessionEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        xvfb.setMonitor("main", QRect(0, 0, 1280, 720), true);
        xvfb.setMonitor("side", QRect(1280, 0, 640, 480));
        stand.startRouter();
        app = stand.startApplication(m_home.path(), xvfb.displayName());
        ASSERT_TRUE(app->waitFor(kReady, 120s)) << "the host never became ready";
    }

    pid_t serverPid(const QString &executableSuffix) const {
        return e2e::agentServerPid(m_home.path(), executableSuffix);
    }
    QString sessionLog() const { return e2e::sessionLog(m_home.path()); }

    // Connects `controller` to the host it lists and waits for a confirmed picture.
    void connect(e2e::ControllerStand &controller) {
        controller.model->connect();
        ASSERT_TRUE(eventually([&] { return controller.isConnected() || !controller.state().connectTask; }, 90s));
        ASSERT_TRUE(controller.isConnected()) << controller.state().statusMessage.value().toStdString();
    }

    capture::XvfbServer xvfb{QSize(1920, 720)};
    QTemporaryDir m_home;
    e2e::LocalStand stand;
    std::unique_ptr<e2e::Child> app;
};

TEST_F(RemoteSessionEndToEndTest, ASessionFromListingToTheEnd) {
    e2e::ControllerStand controller(stand, QStringLiteral("Travel Laptop"));
    async::runTask(controller.model->start(stand.userID()));
    const auto &state = controller.state();

    // The directory lists the host, which answers: online.
    ASSERT_TRUE(eventually([&] { return !state.hostAvailability.value().online.empty(); }, 30s))
        << state.statusMessage.value().toStdString();
    const auto host = state.hostAvailability.value().online.front().hostDeviceId;
    EXPECT_EQ(controller.model->hostStatusText(host), "Online");
    EXPECT_EQ(state.selectedHostID.value(), host);

    // Over the public route, decoded pictures of the main display, confirmed: connected.
    connect(controller);
    EXPECT_EQ(state.statusMessage.value(), "Connected to Mac.");
    EXPECT_GT(controller.frames->count(), 0u);
    EXPECT_EQ(controller.frames->size(), QSize(1280, 720));
    // The display state is data of its own: it may come after the first picture was counted.
    ASSERT_TRUE(eventually([&] { return state.availableDisplays.value().size() == 2u; }, 15s))
        << state.availableDisplays.value().size() << " displays";
    ASSERT_TRUE(state.activeDisplayID.value());
    const auto mainDisplay = *state.activeDisplayID.value();

    // Pointer, keys and text arrive in an application on the host's display.
    {
        InputProbe probe(xvfb.displayName());
        ASSERT_TRUE(probe.isReady());
        controller.model->sendInput(RemoteInputEvent::PointerMove{0.5f, 0.25f, mainDisplay}, true);
        const protocol::RemoteInputEvent keyDown = RemoteInputEvent::Key{4, protocol::KeyPhase::down, {}, false};
        const protocol::RemoteInputEvent keyUp = RemoteInputEvent::Key{4, protocol::KeyPhase::up, {}, false};
        controller.model->sendInput(keyDown, true);
        controller.model->sendInput(keyUp, true);
        controller.model->sendInput(RemoteInputEvent::Text{"Grüße"}, true);
        const auto seen = seenUntil(probe, [](const auto &events) { return typed(events) == "aGrüße"; });
        EXPECT_EQ(typed(seen), "aGrüße");
        const auto move = std::ranges::find(seen, InputProbe::Event::Kind::motion, &InputProbe::Event::kind);
        ASSERT_NE(move, seen.end());
        EXPECT_EQ(std::pair(move->x, move->y), std::pair(640, 180));
    }

    // Copy on the host lands on the controller's pasteboard; the controller's text is pasted there.
    e2e::expectClipboardBothWays(controller, xvfb.displayName());

    // The other display: its pictures come instead.
    e2e::expectSwitchToTheOtherDisplay(controller, mainDisplay);

    // A second controller of the account finds the host busy.
    {
        e2e::ControllerStand second(stand, QStringLiteral("Desk Computer"));
        async::runTask(second.model->start(stand.userID()));
        EXPECT_TRUE(eventually(
            [&] {
                if (second.state().busyHostIDs.value().contains(host)) return true;
                async::runTask(second.model->refreshAvailability(stand.userID(), false));
                return second.state().busyHostIDs.value().contains(host);
            },
            30s));
        EXPECT_EQ(second.model->hostStatusText(host), kBusy);
        EXPECT_FALSE(second.model->canConnect());
    }

    // The media server dies: the agent starts another, and the session comes back.
    const pid_t media = serverPid(QStringLiteral("livekit-server"));
    ASSERT_GT(media, 0);
    ::kill(media, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !controller.isConnected(); }, 60s)) << "the loss went unnoticed";
    const auto before = controller.frames->count();
    EXPECT_TRUE(eventually([&] { return controller.isConnected() && controller.frames->count() > before; }, 180s))
        << state.statusMessage.value().toStdString();
    EXPECT_NE(serverPid(QStringLiteral("livekit-server")), media);

    // The end: the controller is offline, the host logs the session and ends cleanly.
    async::runTask(controller.model->disconnect());
    EXPECT_EQ(state.connectionState.value(), protocol::HostConnectionState::offline());
    EXPECT_TRUE(eventually([&] { return sessionLog().contains("Travel Laptop"); }, 30s)) << sessionLog().toStdString();
    EXPECT_EQ(app->terminate(), 0);
}

}  // namespace
}  // namespace tolvan

#include "accountviews/RootContent.h"
#include "async/testing/ManualClock.h"
#include "controller/ReceivedVideo.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/VideoSurface.h"
#include "viewer/VimbrelWindow.h"
#include "viewer/testing/FakePickerSession.h"
#include "viewer/testing/FakeWindowSession.h"
#include "viewer/testing/RecordingInputSession.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QJSEngine>
#include <QMenu>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

namespace tolvan::viewer {
namespace {

using namespace std::chrono_literals;
using protocol::HostConnectionState;
using testing::ElementsAre;
using testing::IsEmpty;
using Screen = VimbrelWindow::Screen;

class VimbrelWindowTest : public testing::Test {
protected:
    void TearDown() override {
        window.reset();
        clock.drain();
    }
    // Lets the window see the models' last change.
    void settle() { QCoreApplication::processEvents(); }
    void signIn() {
        userID.set(QStringLiteral("user-1"));
        session.model.hasResolvedClientIdentity.set(true);
        settle();
    }
    void receiveScreen() {
        session.model.remoteVideoTrack.set(std::make_shared<controller::RemoteVideoTrack>("TR_screen"));
        settle();
    }
    std::vector<std::string> menuTexts() {
        QMenu menu;
        window->fillAccountMenu(menu);
        std::vector<std::string> texts;
        for (const QAction *action : menu.actions())
            texts.push_back(action->isSeparator() && action->text().isEmpty() ? "—" : action->text().toStdString());
        return texts;
    }

    async::ManualClock clock;
    FakeWindowSession session;
    async::Observable<std::optional<QString>> userID;
    async::Observable<std::optional<QString>> email;
    std::shared_ptr<RecordingInputSession> input = std::make_shared<RecordingInputSession>();
    int logOuts = 0;
    std::unique_ptr<VimbrelWindow> window = std::make_unique<VimbrelWindow>(
        session, WindowAccount{userID, email}, clock, input, VimbrelWindow::Commands{.logOut = [this] { ++logOuts; }});
};

TEST_F(VimbrelWindowTest, TheRootFollowsTheAccountAndTheSession) {
    EXPECT_EQ(window->screen(), Screen::SignIn);
    userID.set(QStringLiteral("user-1"));
    settle();
    // Signed in, the controller not yet prepared.
    EXPECT_EQ(window->screen(), Screen::Loading);
    session.model.hasResolvedClientIdentity.set(true);
    settle();
    EXPECT_EQ(window->screen(), Screen::Picker);
    receiveScreen();
    EXPECT_EQ(window->screen(), Screen::Session);
    session.model.remoteVideoTrack.set(nullptr);
    settle();
    EXPECT_EQ(window->screen(), Screen::Picker);
    // A session over the direct tunnel has its screen there.
    session.model.directVideoTrack.set(std::make_shared<controller::RemoteVideoTrack>("tolvan-remote-direct-screen"));
    settle();
    EXPECT_EQ(window->screen(), Screen::Session);
    session.model.directVideoTrack.set(nullptr);
    settle();
    EXPECT_EQ(window->screen(), Screen::Picker);
    userID.set(std::nullopt);
    settle();
    EXPECT_EQ(window->screen(), Screen::SignIn);
}

TEST_F(VimbrelWindowTest, TheRecoveryOverlayCoversTheSignedInContentWhileConnecting) {
    const struct {
        HostConnectionState state;
        bool covered;
    } cases[] = {
        {HostConnectionState::connecting(), true},       {HostConnectionState::reconnecting(3), true},
        {HostConnectionState::connected(), false},       {HostConnectionState::waitingForApproval(), false},
        {HostConnectionState::disconnected(), false},    {HostConnectionState::offline(), false},
    };
    for (const auto &c : cases) {
        session.model.connectionState.set(c.state);
        userID.set(std::nullopt);
        settle();
        EXPECT_FALSE(window->recovering()) << "signed out";
        userID.set(QStringLiteral("user-1"));
        session.model.hasResolvedClientIdentity.set(false);
        settle();
        EXPECT_FALSE(window->recovering()) << "not prepared";
        session.model.hasResolvedClientIdentity.set(true);
        settle();
        EXPECT_EQ(window->recovering(), c.covered) << static_cast<int>(c.state.kind());
    }
}

TEST_F(VimbrelWindowTest, ASessionEndingWithTheBarsHiddenBringsThemBackForTheNext) {
    signIn();
    receiveScreen();
    window->hideMenuBar();
    EXPECT_TRUE(window->menuBarHidden());
    // A new picture of the same session keeps them hidden.
    session.model.videoViewRefreshID.set(protocol::Uuid::random());
    receiveScreen();
    EXPECT_TRUE(window->menuBarHidden());

    session.model.remoteVideoTrack.set(nullptr);
    settle();
    EXPECT_FALSE(window->menuBarHidden());
    receiveScreen();
    EXPECT_FALSE(window->menuBarHidden());
}

TEST_F(VimbrelWindowTest, TheClockRedrawsEverySecondOnTheInjectedClock) {
    signIn();
    receiveScreen();
    EXPECT_FALSE(window->showsClock());
    session.model.connectedAt.set(clock.wallTime() - 3599s);
    settle();
    EXPECT_TRUE(window->showsClock());
    EXPECT_EQ(window->clockText(), "Remote time 59:59");
    clock.advance(1s);
    EXPECT_EQ(window->clockText(), "Remote time 1:00:00");
    clock.advance(65s);
    EXPECT_EQ(window->clockText(), "Remote time 1:01:05");

    session.model.connectedAt.set(std::nullopt);
    settle();
    clock.drain();
    EXPECT_FALSE(window->showsClock());
    EXPECT_EQ(clock.pendingTimers(), 0u);
    session.model.connectedAt.set(clock.wallTime() - 65s);
    settle();
    EXPECT_EQ(window->clockText(), "Remote time 01:05");
}

TEST_F(VimbrelWindowTest, TheStatusBarShowsAClipboardNoticeBeforeTheStatus) {
    session.model.statusMessage.set(QStringLiteral("Connected to Alpha"));
    settle();
    EXPECT_EQ(window->statusText(), "Connected to Alpha");
    session.model.clipboardNotice.set(QStringLiteral("Copied from Alpha"));
    settle();
    EXPECT_EQ(window->statusText(), "Copied from Alpha");
    session.model.clipboardNotice.set(std::nullopt);
    settle();
    EXPECT_EQ(window->statusText(), "Connected to Alpha");
}

TEST_F(VimbrelWindowTest, BackgroundStateFollowsTheWindowDuringASessionOnly) {
    // Hidden outside a session: nothing.
    window->contentShown(false);
    EXPECT_THAT(session.calls, IsEmpty());
    for (const auto &kind : {HostConnectionState::connected(), HostConnectionState::connecting(),
                             HostConnectionState::reconnecting(1)}) {
        session.model.connectionState.set(kind);
        window->contentShown(false);
    }
    session.model.connectionState.set(HostConnectionState::disconnected());
    window->contentShown(false);
    receiveScreen();
    window->contentShown(false);
    window->contentShown(true);
    EXPECT_THAT(session.calls, ElementsAre("background", "background", "background", "background", "foreground"));

    // Minimising: only this window, by its title.
    session.calls.clear();
    window->windowMinimised(QStringLiteral("Remote Log"), true);
    window->windowMinimised(QStringLiteral("Tolvan Remote"), true);
    window->windowMinimised(QStringLiteral("Remote Log"), false);
    window->windowMinimised(QStringLiteral("Tolvan Remote"), false);
    EXPECT_THAT(session.calls, ElementsAre("background", "foreground"));
}

// The menu passes each display's id as a script number: an id past the signed range (a
// monitor's id is 32 bits of its identity) is chosen as well as a small one.
TEST_F(VimbrelWindowTest, TheDisplayMenuChoosesADisplayOfAnyId) {
    session.model.availableDisplays.set({{.displayID = 0xEE0A37B7u, .name = "DP-2"}, {.displayID = 1, .name = "DP-1"}});
    settle();
    QJSEngine engine;
    QJSEngine::setObjectOwnership(window.get(), QJSEngine::CppOwnership);
    engine.globalObject().setProperty("window", engine.newQObject(window.get()));
    const auto result = engine.evaluate("for (const display of window.displays) window.selectDisplay(display.displayID)");
    ASSERT_FALSE(result.isError()) << result.toString().toStdString();
    EXPECT_THAT(session.calls, ElementsAre("display 3993647031", "display 1"));
}

TEST_F(VimbrelWindowTest, TheToolbarsActionsReachTheSession) {
    EXPECT_TRUE(window->displays().isEmpty());
    session.model.availableDisplays.set({{.displayID = 7, .name = "Built-in Retina Display"}, {.displayID = 2, .name = "LG"}});
    settle();
    const auto displays = window->displays();
    ASSERT_EQ(displays.size(), 2);
    EXPECT_EQ(displays[0].toMap()["name"], "Built-in Retina Display");
    EXPECT_EQ(displays[1].toMap()["displayID"], 2);

    window->selectDisplay(7);
    session.systemActionSent = false;  // the answer is ignored: no message
    window->missionControl();
    window->refreshVideo();
    window->disconnect();
    window->disconnect();
    clock.drain();
    EXPECT_THAT(session.calls,
                ElementsAre("display 7", "system action", "refresh video", "disconnect", "disconnect"));
}

TEST_F(VimbrelWindowTest, TheAccountMenuNamesWhoIsSignedInWhenKnown) {
    for (const auto &value : {std::optional<QString>(), std::optional<QString>(QString())}) {
        email.set(value);
        EXPECT_THAT(menuTexts(), ElementsAre("—", "Delete Account", "Log Out", "—", testing::StartsWith("Version")));
    }
    email.set(QStringLiteral("ada@example.com"));
    EXPECT_THAT(menuTexts(), ElementsAre("Signed in as", "ada@example.com", "—", "Delete Account", "Log Out", "—",
                                         testing::StartsWith("Version")));

    QMenu menu;
    window->fillAccountMenu(menu);
    for (QAction *action : menu.actions())
        if (action->text() == "Log Out") action->trigger();
    EXPECT_EQ(logOuts, 1);
}

// The window's QML over the presenters, drawn offscreen.
class ControllerWindowViewTest : public VimbrelWindowTest {
protected:
    void TearDown() override {
        shell.reset();
        picker.reset();
        VimbrelWindowTest::TearDown();
    }
    QQuickItem *item(const char *name) { return find(shell->view().rootObject(), QString::fromLatin1(name)); }
    static QQuickItem *find(QQuickItem *from, const QString &name) {
        if (from->objectName() == name) return from;
        for (QQuickItem *child : from->childItems())
            if (QQuickItem *found = find(child, name)) return found;
        return nullptr;
    }
    bool shown(const char *name) {
        settle();
        QQuickItem *found = item(name);
        return found && found->isVisible();
    }
    void click(const char *name) {
        QQuickItem *target = item(name);
        ASSERT_TRUE(target) << name;
        const QPointF centre = target->mapToScene(QPointF(target->width() / 2, target->height() / 2));
        QTest::mouseClick(&shell->view(), Qt::LeftButton, {}, centre.toPoint());
        settle();
    }

    viewkit::theme::PanelLayout layout;
    accountviews::RootContent content{[](QMenu &, bool) {}};
    FakePickerSession pickerSession;
    std::unique_ptr<HostPickerPresenter> picker = std::make_unique<HostPickerPresenter>(pickerSession, true, clock);
    std::unique_ptr<ControllerWindow> shell =
        std::make_unique<ControllerWindow>(viewkit::theme::testEngine(), layout, content, *window, *picker);
};

TEST_F(ControllerWindowViewTest, EachStateShowsItsRootAndTheBarsHideTogether) {
    shell->open();
    EXPECT_THAT(session.calls, ElementsAre("foreground"));
    EXPECT_TRUE(shown("accountMenuButton"));  // the sign-in panel has no login presenter here
    userID.set(QStringLiteral("user-1"));
    content.setSignedIn(true);
    EXPECT_TRUE(shown("loading"));
    session.model.hasResolvedClientIdentity.set(true);
    EXPECT_TRUE(shown("hostPicker"));
    EXPECT_FALSE(shown("loading"));
    EXPECT_TRUE(shown("accountMenuButton"));

    receiveScreen();
    EXPECT_FALSE(shown("hostPicker"));
    for (const char *name : {"sessionToolbar", "statusBar", "videoSurface"}) EXPECT_TRUE(shown(name)) << name;
    EXPECT_FALSE(shown("showMenuBar"));
    EXPECT_FALSE(shown("sessionClock"));

    click("hideMenuBar");
    EXPECT_TRUE(window->menuBarHidden());
    EXPECT_FALSE(shown("sessionToolbar"));
    EXPECT_FALSE(shown("statusBar"));
    EXPECT_TRUE(shown("showMenuBar"));
    // The picture takes the whole window.
    EXPECT_EQ(item("videoSurface")->height(), shell->view().height());
    click("showMenuBar");
    EXPECT_TRUE(shown("sessionToolbar"));

    click("refresh");
    click("disconnect");
    clock.drain();
    EXPECT_THAT(session.calls, testing::IsSupersetOf({"refresh video", "disconnect"}));
}

// The host picker refreshes availability only while the window shows it: not while the window was
// never shown, and no longer once it is closed.
TEST_F(ControllerWindowViewTest, ThePickerRefreshesOnlyWhileTheWindowShowsIt) {
    signIn();
    content.setSignedIn(true);
    settle();
    ASSERT_TRUE(item("hostPicker")) << "the picker is the window's content";
    EXPECT_EQ(pickerSession.holds.live(), 0) << "the window was never shown";
    shell->open();
    settle();
    EXPECT_EQ(pickerSession.holds.live(), 1);
    shell->view().close();
    settle();
    EXPECT_EQ(pickerSession.holds.live(), 0);
    shell->open();
    receiveScreen();
    EXPECT_EQ(pickerSession.holds.live(), 0) << "the session's screen took the picker's place";
}

TEST_F(ControllerWindowViewTest, WhileReconnectingTheOverlayCoversThePictureAndItsToolbar) {
    shell->open();
    signIn();
    content.setSignedIn(true);
    receiveScreen();
    session.model.connectionState.set(HostConnectionState::reconnecting(1));
    session.model.statusMessage.set(QStringLiteral("Reconnecting to Alpha…"));
    ASSERT_TRUE(shown("windowRecovery"));
    QQuickItem *overlay = item("windowRecovery");
    EXPECT_EQ(overlay->property("statusMessage").toString(), "Reconnecting to Alpha…");
    const QRectF covered = overlay->mapRectToScene(overlay->boundingRect());
    const QQuickItem *toolbar = item("sessionToolbar");
    EXPECT_TRUE(covered.contains(toolbar->mapRectToScene(toolbar->boundingRect())));
    // A click on the toolbar lands on the overlay, not on its buttons.
    session.calls.clear();
    click("refresh");
    EXPECT_THAT(session.calls, IsEmpty());

    session.model.connectionState.set(HostConnectionState::connected());
    EXPECT_FALSE(shown("windowRecovery"));
}

TEST_F(ControllerWindowViewTest, TheSurfaceTakesTheSessionsInputAndANewIdentityRebuildsIt) {
    shell->open();
    signIn();
    content.setSignedIn(true);
    receiveScreen();
    QPointer<VideoSurface> first = qobject_cast<VideoSurface *>(item("videoSurface"));
    ASSERT_TRUE(first);
    ASSERT_TRUE(first->translator());
    session.model.videoViewRefreshID.set(protocol::Uuid::random());
    settle();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    auto *second = qobject_cast<VideoSurface *>(item("videoSurface"));
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->translator());
}

}  // namespace
}  // namespace tolvan::viewer

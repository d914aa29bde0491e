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

#include <QApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>
#include <QQuickItem>
#include <QTest>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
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
        EXPECT_EQ(window->recoveryHidesContent(), c.covered) << "over the picker";
        receiveScreen();
        EXPECT_FALSE(window->recoveryHidesContent()) << "a remote screen shows through";
        session.model.remoteVideoTrack.set(nullptr);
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

TEST_F(VimbrelWindowTest, TheToolbarsActionsReachTheSession) {
    session.systemActionSent = false;  // the answer is ignored: no message
    window->missionControl();
    window->refreshVideo();
    window->disconnect();
    window->disconnect();
    clock.drain();
    EXPECT_THAT(session.calls,
                ElementsAre("system action", "refresh video", "disconnect", "disconnect"));
}

// "Built-in*" for a checked item.
std::vector<std::string> itemsOf(const QMenu &menu) {
    std::vector<std::string> items;
    for (const QAction *action : menu.actions())
        items.push_back(action->text().toStdString() + (action->isChecked() ? "*" : ""));
    return items;
}

TEST_F(VimbrelWindowTest, TheDisplayMenuListsEveryDisplayWithTheCurrentOneChecked) {
    const auto menuItems = [this] {
        QMenu menu;
        window->fillDisplayMenu(menu);
        return itemsOf(menu);
    };
    EXPECT_THAT(menuItems(), IsEmpty()) << "no displays reported";
    // A monitor's id is 32 bits of its identity: one past the signed range is listed and chosen too.
    session.model.availableDisplays.set({{.displayID = 7, .name = "Built-in"}, {.displayID = 0xEE0A37B7u, .name = "DP-2"}});
    EXPECT_THAT(menuItems(), ElementsAre("Built-in", "DP-2")) << "none is current";
    session.model.activeDisplayID.set(0xEE0A37B7u);
    EXPECT_THAT(menuItems(), ElementsAre("Built-in", "DP-2*"));
    session.model.activeDisplayID.set(9);
    EXPECT_THAT(menuItems(), ElementsAre("Built-in", "DP-2")) << "the current display is not among them";

    // Each item asks for its display, the current one included.
    QMenu menu;
    window->fillDisplayMenu(menu);
    for (QAction *action : menu.actions()) action->trigger();
    EXPECT_THAT(session.calls, ElementsAre("display 7", "display 3993647031"));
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
    // A press and release of `key` at X key code `keyCode`, as the X server reports them.
    void type(Qt::Key key, quint32 keyCode, const QString &text) {
        for (const auto type : {QEvent::KeyPress, QEvent::KeyRelease}) {
            QKeyEvent event(type, key, Qt::NoModifier, keyCode, 0, 0, text);
            QCoreApplication::sendEvent(&shell->view(), &event);
        }
        clock.drain();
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
    // The bar names the clipboard's shortcuts beside the status.
    ASSERT_TRUE(shown("shortcutHint"));
    EXPECT_THAT(item("shortcutHint")->property("text").toString().toStdString(),
                testing::AllOf(testing::HasSubstr("Super+C"), testing::HasSubstr("Super+V")));
    const QRectF status = item("statusText")->mapRectToScene(item("statusText")->boundingRect());
    EXPECT_FALSE(status.intersects(item("shortcutHint")->mapRectToScene(item("shortcutHint")->boundingRect())));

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

// The remote screen has the keyboard as soon as it shows, and keeps it: a toolbar button does
// its action once and takes no focus, so that the next key still goes to the host.
TEST_F(ControllerWindowViewTest, TheRemoteScreenHasTheKeyboardFromTheStartAndKeepsIt) {
    constexpr quint32 kA = 38, kSpace = 65;  // X key codes
    shell->open();
    signIn();
    content.setSignedIn(true);
    receiveScreen();
    type(Qt::Key_A, kA, QStringLiteral("a"));
    EXPECT_THAT(input->sent, ElementsAre("key 4 down [0]", "key 4 up [0]")) << "typed before any click";

    const struct {
        const char *button;
        std::vector<std::string> calls;
    } buttons[] = {{"missionControl", {"system action"}}, {"refresh", {"refresh video"}}, {"hideMenuBar", {}}};
    for (const auto &b : buttons) {
        session.calls.clear();
        input->sent.clear();
        click(b.button);
        type(Qt::Key_Space, kSpace, QStringLiteral(" "));
        EXPECT_EQ(session.calls, b.calls) << b.button;
        EXPECT_THAT(input->sent, ElementsAre("key 44 down [0]", "key 44 up [0]")) << b.button;
    }
    EXPECT_TRUE(window->menuBarHidden()) << "the hide button was pressed once";
}

// Closing the window ends what it shows as Disconnect does, and only then; the window opens
// again on the picker once the session has gone.
TEST_F(ControllerWindowViewTest, ClosingTheWindowEndsItsSession) {
    const struct {
        const char *name;
        HostConnectionState state;
        bool screen;
        bool ends;
    } cases[] = {
        {"picker", HostConnectionState::offline(), false, false},
        {"after a session", HostConnectionState::disconnected(), false, false},
        {"connecting", HostConnectionState::connecting(), false, true},
        {"waiting for approval", HostConnectionState::waitingForApproval(), false, true},
        {"session", HostConnectionState::connected(), true, true},
        {"reconnecting", HostConnectionState::reconnecting(2), true, true},
    };
    signIn();
    content.setSignedIn(true);
    for (const auto &c : cases) {
        shell->open();
        session.model.connectionState.set(c.state);
        if (c.screen) receiveScreen();
        settle();
        session.calls.clear();
        shell->view().close();
        clock.drain();
        EXPECT_EQ(std::count(session.calls.begin(), session.calls.end(), "disconnect"), c.ends ? 1 : 0) << c.name;
        // The session's end as the model gives it.
        session.model.remoteVideoTrack.set(nullptr);
        session.model.connectionState.set(HostConnectionState::offline());
        shell->open();
        EXPECT_TRUE(shown("hostPicker")) << c.name;
    }
}

// The Display menu opens from the toolbar, lists every display with the current one checked and
// follows the host's changes while it is open: after switching to the second display the first
// can be chosen again.
TEST_F(ControllerWindowViewTest, TheDisplayMenuFollowsTheHostsDisplays) {
    shell->open();
    signIn();
    content.setSignedIn(true);
    session.model.availableDisplays.set({{.displayID = 1, .name = "DP-1"}, {.displayID = 2, .name = "DP-2"}});
    session.model.activeDisplayID.set(1);
    receiveScreen();
    const auto openMenu = [this]() -> QMenu * {
        click("displayMenu");
        return qobject_cast<QMenu *>(QApplication::activePopupWidget());
    };
    const auto choose = [this](QMenu *menu, const char *name) {
        for (QAction *action : menu->actions())
            if (action->text() == name) action->trigger();
        menu->close();
        settle();
    };
    QMenu *menu = openMenu();
    ASSERT_TRUE(menu);
    EXPECT_THAT(itemsOf(*menu), ElementsAre("DP-1*", "DP-2"));
    choose(menu, "DP-2");
    session.model.activeDisplayID.set(2);  // the host's display state after the switch

    menu = openMenu();
    ASSERT_TRUE(menu);
    EXPECT_THAT(itemsOf(*menu), ElementsAre("DP-1", "DP-2*"));
    // A monitor added on the host while the menu is open.
    session.model.availableDisplays.set(
        {{.displayID = 1, .name = "DP-1"}, {.displayID = 2, .name = "DP-2"}, {.displayID = 3, .name = "HDMI-1"}});
    settle();
    EXPECT_THAT(itemsOf(*menu), ElementsAre("DP-1", "DP-2*", "HDMI-1"));
    choose(menu, "DP-1");
    EXPECT_THAT(session.calls, testing::IsSupersetOf({"display 2", "display 1"}));
    EXPECT_EQ(std::count(session.calls.begin(), session.calls.end(), "display 1"), 1);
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

// The overlay's status and button never lie over another text that shows through: whatever
// text of the covered picker or session meets them is under an opaque part of the overlay.
TEST_F(ControllerWindowViewTest, TheRecoveryOverlaysTextsOverlapNoOtherText) {
    const auto textsBeneath = [this](QQuickItem *overlay) {
        std::vector<QQuickItem *> texts;
        std::function<void(QQuickItem *)> walk = [&](QQuickItem *from) {
            if (from == overlay || !from->isVisible() || from->opacity() == 0) return;
            if (from->inherits("QQuickText") && !from->property("text").toString().isEmpty()) texts.push_back(from);
            for (QQuickItem *child : from->childItems()) walk(child);
        };
        walk(shell->view().rootObject());
        return texts;
    };
    const auto sceneRect = [](const QQuickItem *item) { return item->mapRectToScene(item->boundingRect()); };
    const auto hiddenUnder = [&](QQuickItem *overlay, const QRectF &rect) {
        for (QQuickItem *part : overlay->childItems()) {
            const QColor colour = part->property("color").value<QColor>();
            if (part->isVisible() && colour.isValid() && colour.alpha() == 255 && sceneRect(part).contains(rect))
                return true;
        }
        return false;
    };
    // A small window, as the person may size it.
    shell = std::make_unique<ControllerWindow>(viewkit::theme::testEngine(), layout, content, *window, *picker,
                                               WindowSizeMemory{.load = [] { return std::optional(QSize(700, 425)); }});
    shell->open();
    signIn();
    content.setSignedIn(true);
    pickerSession.model.hasResolvedHostAvailability.set(true);
    pickerSession.model.connectionError.set(QStringLiteral("The Mac did not answer."));
    const struct {
        const char *name;
        bool screen;
        HostConnectionState state;
    } cases[] = {{"connecting from the picker", false, HostConnectionState::connecting()},
                 {"reconnecting a session", true, HostConnectionState::reconnecting(1)}};
    for (const auto &c : cases) {
        if (c.screen) receiveScreen();
        session.model.statusMessage.set(QStringLiteral("Connecting to second-host…"));
        session.model.connectionState.set(c.state);
        ASSERT_TRUE(shown("windowRecovery")) << c.name;
        QQuickItem *overlay = item("windowRecovery");
        const QRectF column = sceneRect(find(overlay, QStringLiteral("recoveryColumn")));
        int met = 0;
        for (QQuickItem *text : textsBeneath(overlay)) {
            if (!sceneRect(text).intersects(column)) continue;
            ++met;
            EXPECT_TRUE(hiddenUnder(overlay, sceneRect(text)))
                << c.name << ": \"" << text->property("text").toString().toStdString() << "\" shows through";
        }
        EXPECT_GT(met, 0) << c.name << ": the case lays the overlay over some text";
    }
}

// Over the picker the recovery overlay hides it: a host that has gone is still listed there
// ("Online · Direct connection") while the session reconnects to it. Over a remote screen the
// frozen picture shows through.
TEST_F(ControllerWindowViewTest, TheRecoveryOverlayHidesThePickerAndLetsARemoteScreenShow) {
    shell->open();
    signIn();
    content.setSignedIn(true);
    const auto alpha = [this] { return item("windowRecovery")->property("color").value<QColor>().alpha(); };
    for (const auto &state : {HostConnectionState::connecting(), HostConnectionState::reconnecting(2)}) {
        session.model.connectionState.set(state);
        ASSERT_TRUE(shown("windowRecovery"));
        ASSERT_TRUE(shown("hostPicker"));
        EXPECT_EQ(alpha(), 255) << static_cast<int>(state.kind());
    }
    receiveScreen();
    ASSERT_TRUE(shown("windowRecovery"));
    EXPECT_LT(alpha(), 255);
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

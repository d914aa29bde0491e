#include "accountviews/RootContent.h"
#include "async/testing/ManualClock.h"
#include "controller/ReceivedVideo.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/VimbrelWindow.h"
#include "viewer/testing/FakePickerSession.h"
#include "viewer/testing/FakeWindowSession.h"
#include "viewer/testing/RecordingInputSession.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QMenu>
#include <QQmlEngine>
#include <QQuickItem>
#include <QScreen>

#include <gtest/gtest.h>

namespace tolvan::viewer {
namespace {

TEST(ControllerWindowTest, HiddenAtFirstThenTheSameWindowAgainAfterClosing) {
    async::ManualClock clock;
    FakeWindowSession session;
    FakePickerSession pickerSession;
    async::Observable<std::optional<QString>> userID;
    async::Observable<std::optional<QString>> email;
    VimbrelWindow presenter(session, {userID, email}, clock, std::make_shared<RecordingInputSession>(), {});
    HostPickerPresenter picker(pickerSession, true, clock);
    viewkit::theme::PanelLayout layout;
    accountviews::RootContent content([](QMenu &, bool) {});
    ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker);
    auto &view = window.view();
    EXPECT_FALSE(view.isVisible());
    EXPECT_EQ(view.title(), "Tolvan Remote");
    EXPECT_EQ(view.size(), QSize(1000, 425));
    EXPECT_EQ(view.minimumSize(), QSize(640, 420));

    window.open();
    EXPECT_TRUE(view.isVisible());
    auto *root = view.rootObject();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->width(), 1000);
    EXPECT_TRUE(root->findChild<QQuickItem *>("pendingPanel")) << "no sign-in presenter here: the loading layer";
    EXPECT_TRUE(root->findChild<QQuickItem *>("productLogo")->isVisible());
    userID.set(QStringLiteral("user-1"));
    content.setSignedIn(true);
    QCoreApplication::processEvents();
    view.close();
    EXPECT_FALSE(view.isVisible());
    window.open();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.rootObject(), root);
    EXPECT_TRUE(root->findChild<QQuickItem *>("loading")) << "signed in, the controller being prepared";
    EXPECT_EQ(view.size(), QSize(1000, 425));
    clock.drain();
}

TEST(ControllerWindowTest, ARemotePictureIsFittedWholeInTheAvailableScreen) {
    const QSize frame(0, 30);  // a title bar
    const struct {
        const char *name;
        QSize picture;
        QSize available;
        QSize window;
    } cases[] = {
        {"1080p on a 1080p screen: scaled to the height left", {1920, 1080}, {1920, 1050}, {1656, 932 + 88}},
        {"a 4K screen on the same: scaled", {3840, 2160}, {1920, 1050}, {1656, 932 + 88}},
        {"a tall one: scaled to the height, at least the minimum width", {1080, 1920}, {1920, 1050}, {640, 932 + 88}},
        {"a small one: at its own size", {1024, 768}, {2560, 1400}, {1024, 768 + 88}},
        {"a tiny one: the minimum", {320, 200}, {1920, 1050}, {640, 420}},
        {"a very wide one: scaled to the width", {5120, 1080}, {1920, 1050}, {1920, 405 + 88}},
    };
    for (const auto &c : cases) EXPECT_EQ(ControllerWindow::fittedSize(c.picture, c.available, frame), c.window) << c.name;
}

TEST(ControllerWindowTest, AFittedWindowIsMovedToLieInTheAvailableArea) {
    const QRect available(0, 0, 1920, 1050);  // a panel along the bottom
    const struct {
        const char *name;
        QRect frame;
        QPoint placed;
    } cases[] = {
        {"inside: stays", {100, 40, 1000, 700}, {100, 40}},
        {"past the bottom: up to end at the panel", {100, 40, 1665, 1050}, {100, 0}},
        {"past the right: left to end at the edge", {900, 40, 1200, 700}, {720, 40}},
        {"left of and above the area: into it", {-50, -20, 800, 600}, {0, 0}},
        {"larger than the area: its top left at the area's", {300, 200, 2000, 1200}, {0, 0}},
    };
    for (const auto &c : cases) EXPECT_EQ(ControllerWindow::placedFrame(c.frame, available), c.placed) << c.name;
    EXPECT_EQ(ControllerWindow::placedFrame({500, 100, 400, 300}, {1920, 30, 1280, 1024}), QPoint(1920, 100))
        << "a second screen's area, right of the first";
}

// The first remote screen sizes the window to its picture, once, and that size is remembered; a
// window made with a remembered size opens at it and is not fitted again; a size the person
// gives the window is remembered too.
TEST(ControllerWindowTest, TheWindowFitsTheFirstRemotePictureAndRemembersItsSize) {
    async::ManualClock clock;
    FakeWindowSession session;
    FakePickerSession pickerSession;
    async::Observable<std::optional<QString>> userID{QStringLiteral("user-1")};
    async::Observable<std::optional<QString>> email;
    VimbrelWindow presenter(session, {userID, email}, clock, std::make_shared<RecordingInputSession>(), {});
    HostPickerPresenter picker(pickerSession, true, clock);
    viewkit::theme::PanelLayout layout;
    accountviews::RootContent content([](QMenu &, bool) {});
    content.setSignedIn(true);
    std::optional<QSize> remembered;
    const WindowSizeMemory memory{.load = [&] { return remembered; }, .save = [&](QSize size) { remembered = size; }};
    const auto showPicture = [&](std::uint32_t display, int width, int height) {
        session.model.availableDisplays.set({{.displayID = display, .name = "DP-1", .pixelWidth = width,
                                              .pixelHeight = height}});
        session.model.activeDisplayID.set(display);
        session.model.remoteVideoTrack.set(std::make_shared<controller::RemoteVideoTrack>("TR_screen"));
        QCoreApplication::processEvents();
    };
    session.model.hasResolvedClientIdentity.set(true);
    {
        ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker, memory);
        EXPECT_EQ(window.view().size(), QSize(1000, 425)) << "nothing remembered yet";
        window.open();
        const QRect available = window.view().screen()->availableGeometry();
        window.view().setFramePosition(available.bottomRight() - QPoint(200, 100));  // placed near the corner
        showPicture(1, 400, 300);
        const QSize fitted = ControllerWindow::fittedSize({400, 300}, available.size(), QSize());
        EXPECT_EQ(window.view().size(), fitted);
        EXPECT_TRUE(available.contains(window.view().frameGeometry()))
            << "the fitted window lies in the available area, not past its corner";
        EXPECT_EQ(remembered, fitted);
        showPicture(2, 1600, 1200);
        EXPECT_EQ(window.view().size(), fitted) << "fitted once only";
        session.model.remoteVideoTrack.set(nullptr);
    }
    {
        ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker, memory);
        EXPECT_EQ(window.view().size(), remembered);
        window.open();
        window.view().resize(900, 600);  // as the person's window manager gives it
        QCoreApplication::processEvents();
        EXPECT_EQ(remembered, QSize(900, 600));
        showPicture(3, 640, 480);
        EXPECT_EQ(window.view().size(), QSize(900, 600));
    }
    clock.drain();
}

}  // namespace
}  // namespace tolvan::viewer

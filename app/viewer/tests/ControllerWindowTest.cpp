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
#include <QTest>

#include <gtest/gtest.h>

namespace tolvan::viewer {
namespace {

// Opens the window and waits until it is shown: the platform tells it its frame then.
void openShown(ControllerWindow &window) {
    window.open();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window.view()));
}
QSize frameOf(const QQuickView &view) {
    const QMargins m = view.frameMargins();
    return {m.left() + m.right(), m.top() + m.bottom()};
}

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

    openShown(window);
    EXPECT_TRUE(view.isVisible());
    const QSize opened = view.size();
    auto *root = view.rootObject();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->width(), opened.width());
    EXPECT_TRUE(root->findChild<QQuickItem *>("pendingPanel")) << "no sign-in presenter here: the loading layer";
    EXPECT_TRUE(root->findChild<QQuickItem *>("productLogo")->isVisible());
    userID.set(QStringLiteral("user-1"));
    content.setSignedIn(true);
    QCoreApplication::processEvents();
    view.close();
    EXPECT_FALSE(view.isVisible());
    openShown(window);
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.rootObject(), root);
    EXPECT_TRUE(root->findChild<QQuickItem *>("loading")) << "signed in, the controller being prepared";
    EXPECT_EQ(view.size(), opened);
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

// Each opening gives the window its size and place before it shows, in the screen's available
// area: until the person gave it a size, the one that shows a picture as large as the screen
// whole, centred; the size the person gives it is remembered and opens the next window; a
// remembered size larger than the area is fitted to it (and stays remembered). A remote picture
// changes nothing.
TEST(ControllerWindowTest, EachOpeningFitsTheWindowToTheAvailableArea) {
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
    session.model.hasResolvedClientIdentity.set(true);
    {
        ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker, memory);
        auto &view = window.view();
        const QRect available = view.screen()->availableGeometry();
        openShown(window);
        const QSize fitted = ControllerWindow::fittedSize(view.screen()->size(), available.size(), frameOf(view));
        EXPECT_EQ(view.size(), fitted);
        EXPECT_EQ(view.frameGeometry().center(), available.center()) << "centred at its first opening";
        session.model.availableDisplays.set({{.displayID = 1, .name = "DP-1", .pixelWidth = 400, .pixelHeight = 300}});
        session.model.activeDisplayID.set(1);
        session.model.remoteVideoTrack.set(std::make_shared<controller::RemoteVideoTrack>("TR_screen"));
        QCoreApplication::processEvents();
        EXPECT_EQ(view.size(), fitted) << "the picture changes nothing";
        EXPECT_EQ(remembered, std::nullopt);

        view.resize(700, 500);  // as the person's window manager gives it
        QCoreApplication::processEvents();
        EXPECT_EQ(remembered, QSize(700, 500));
        // Where a reopened window goes is the window manager's to say: viewer_desktop_test sees it
        // on one.
        view.close();
        openShown(window);
        EXPECT_EQ(view.size(), QSize(700, 500));
        session.model.remoteVideoTrack.set(nullptr);
    }
    {
        ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker, memory);
        EXPECT_EQ(window.view().size(), QSize(700, 500)) << "the next run's window";
        remembered = QSize(5000, 4000);  // remembered on a larger screen
    }
    {
        ControllerWindow window(viewkit::theme::testEngine(), layout, content, presenter, picker, memory);
        openShown(window);
        const QRect available = window.view().screen()->availableGeometry();
        EXPECT_EQ(window.view().frameGeometry(), available) << "no larger than the area";
        EXPECT_EQ(remembered, QSize(5000, 4000));
    }
    clock.drain();
}

}  // namespace
}  // namespace tolvan::viewer

#include "accountviews/RootContent.h"
#include "async/testing/ManualClock.h"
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

}  // namespace
}  // namespace tolvan::viewer

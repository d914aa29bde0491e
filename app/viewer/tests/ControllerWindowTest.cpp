#include "GuiTestApplication.h"
#include "accountviews/PanelLayout.h"
#include "accountviews/RootContent.h"
#include "viewer/ControllerWindow.h"

#include <QMenu>
#include <QQmlEngine>
#include <QQuickItem>

#include <gtest/gtest.h>

namespace tolvan::viewer {
namespace {

TEST(ControllerWindowTest, HiddenAtFirstThenTheSameWindowAgainAfterClosing) {
    accountviews::PanelLayout layout;
    accountviews::RootContent content([](QMenu &, bool) {});
    ControllerWindow window(accountviews::testEngine(), layout, content);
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
    EXPECT_TRUE(root->findChild<QQuickItem *>("signIn"));
    EXPECT_TRUE(root->findChild<QQuickItem *>("productLogo")->isVisible());
    content.setSignedIn(true);
    view.close();
    EXPECT_FALSE(view.isVisible());
    window.open();
    EXPECT_TRUE(view.isVisible());
    EXPECT_EQ(view.rootObject(), root);
    EXPECT_TRUE(root->findChild<QQuickItem *>("signedIn"));
    EXPECT_EQ(view.size(), QSize(1000, 425));
}

}  // namespace
}  // namespace tolvan::viewer

/*
 * Covers the account menu's blocks as actions, without showing the menu, and the loading overlay
 * as rendered pixels. The menu tests add the blocks to a QMenu and trigger what is enabled. The
 * overlay test loads a small QML scene twice, with a translucent and an opaque veil, grabs the
 * window and compares colours at chosen points with the geometry of the items.
 */
#include "accountviews/AccountMenuItems.h"

#include <QAction>
#include <QImage>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::accountviews {
namespace {

TEST(AccountMenuItemsTest, BlocksKeepTheirOrderAndCallTheirActions) {
    QMenu menu;
    addAccountVersionItem(menu);
    int deletions = 0;
    addAccountMenuItems(menu, [&deletions] { ++deletions; });
    QList<QUrl> opened;
    addAccountLegalItems(menu, [&opened](const QUrl &address) { opened.append(address); });

    QStringList titles;
    // actions() also returns separators, which carry no title here; the count of five is one
    // version line, one deletion item and three links.
    for (auto *action : menu.actions())
        if (!action->isSeparator()) titles << action->text();
    ASSERT_EQ(titles.size(), 5);
    EXPECT_TRUE(titles[0].startsWith("Version "));
    EXPECT_FALSE(menu.actions().first()->isEnabled());
    EXPECT_EQ(titles.mid(1), (QStringList{"Delete Account", "Terms of Service", "Privacy Policy", "Support"}));

    for (auto *action : menu.actions())
        if (!action->isSeparator() && action->isEnabled()) action->trigger();
    EXPECT_EQ(deletions, 1);
    ASSERT_EQ(opened.size(), 3);
    EXPECT_EQ(opened[0], legalLinks()[0].address);
    EXPECT_EQ(opened[2], legalLinks()[2].address);
}

TEST(AccountMenuItemsTest, DeleteAccountWithoutActionIsDisabled) {
    QMenu menu;
    addAccountMenuItems(menu, {});
    // The list is kept in a local so that the checks below read the same snapshot; the deletion
    // item is the last one added.
    const auto actions = menu.actions();
    ASSERT_FALSE(actions.isEmpty());
    EXPECT_EQ(actions.last()->text(), "Delete Account");
    EXPECT_FALSE(actions.last()->isEnabled());
}

// The loading overlay drawn offscreen over a black area: the translucent veil lets it show through
// as grey, the opaque one hides it; the logo and spinner sit in the middle.
TEST(LoadingOverlayViewTest, VeilLogoAndSpinner) {
    for (const bool opaque : {false, true}) {
        // The engine is declared first and so destroyed last, after the component and the items
        // that depend on it.
        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(QByteArray(R"(
            import QtQuick
            import "qrc:/accountviews/qml"
            Rectangle {
                width: 342; height: 425; color: "black"
                BrandLoadingOverlay { objectName: "overlay"; anchors.fill: parent; isOpaque: )") +
                              (opaque ? "true" : "false") + " } }",
                          QUrl(QStringLiteral("qrc:/test/Overlay.qml")));
        ASSERT_TRUE(component.isReady()) << component.errorString().toStdString();
        QQuickWindow window;
        window.resize(342, 425);
        std::unique_ptr<QQuickItem> root(qobject_cast<QQuickItem *>(component.create()));
        ASSERT_TRUE(root);
        // This sets the visual parent, which puts the item in the window's scene; ownership stays
        // with root, which is destroyed before the window.
        root->setParentItem(window.contentItem());
        window.show();
        const QImage image = window.grabWindow();
        ASSERT_FALSE(image.isNull());
        // A point near the edge, clear of the logo and spinner, shows just the veil over the black
        // area.
        const QColor corner = image.pixelColor(5, 5);
        // On the translucent veil, 0.78 × 255 is 198.9, so about 199 is expected, with 2 either
        // way for rounding.
        if (opaque) EXPECT_EQ(corner, QColor(Qt::white));
        else EXPECT_NEAR(corner.red(), 199, 2);  // 0.78 white over black
        auto *logo = root->findChild<QQuickItem *>("productLogo");
        auto *spinner = root->findChild<QQuickItem *>("spinner");
        ASSERT_TRUE(logo && spinner);
        EXPECT_EQ(logo->width(), 72);
        EXPECT_TRUE(logo->isVisible() && spinner->isVisible());
        // (36, 36) is the middle of the 72-wide logo, and 171 is half the scene's width of 342.
        const QPointF logoCentre = logo->mapToScene(QPointF(36, 36));
        EXPECT_NEAR(logoCentre.x(), 171, 1);
        // The logo's navy fills its middle.
        EXPECT_EQ(image.pixelColor(logoCentre.toPoint() + QPoint(-20, -24)), QColor(16, 35, 63));
        auto *overlay = root->findChild<QQuickItem *>("overlay");
        EXPECT_EQ(overlay->property("accessibilityLabel").toString(), "Loading");
    }
}

}  // namespace
}  // namespace tolvan::accountviews

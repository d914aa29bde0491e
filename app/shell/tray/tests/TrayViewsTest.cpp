#include "accountviews/RootContent.h"
#include "async/Observable.h"
#include "host/ConnectedHostDevice.h"
#include "shell/tray/PolishBeforeInput.h"
#include "shell/tray/PopoverPlacement.h"
#include "shell/tray/TrayIconLook.h"
#include "shell/tray/TrayItem.h"
#include "viewkit/theme/PanelLayout.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QMouseEvent>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>
#include <cmath>
#include <memory>

namespace tolvan::shell::tray {
namespace {

TEST(PopoverPlacementTest, UnderOrAboveTheIconElseByTheCornerAlwaysOnScreen) {
    const QRect screen(0, 0, 1920, 1080);
    const QSize size(342, 425);
    const struct {
        const char *where;
        QRect icon;
        QPoint position;
    } cases[] = {
        {"top panel: under the icon, centred", QRect(1000, 0, 22, 22), QPoint(1010 - 171, 22 + popoverGap)},
        {"bottom panel: above the icon", QRect(1000, 1050, 22, 22), QPoint(839, 1050 - popoverGap - 425)},
        {"top-right corner: pushed left into the screen", QRect(1900, 0, 20, 20), QPoint(1920 - 342, 20 + popoverGap)},
        {"bottom-left corner: pushed right", QRect(0, 1058, 22, 22), QPoint(0, 1058 - popoverGap - 425)},
        {"no icon geometry: by the top-right corner", QRect(), QPoint(1920 - popoverGap - 342, popoverGap)},
    };
    for (const auto &c : cases) EXPECT_EQ(popoverPosition(c.icon, size, screen), c.position) << c.where;

    // A second screen to the right, with a panel on top that shrinks its free area.
    const QRect right(1920, 30, 1280, 994);
    EXPECT_EQ(popoverPosition(QRect(), size, right), QPoint(1920 + 1280 - popoverGap - 342, 30 + popoverGap));
    EXPECT_EQ(popoverPosition(QRect(3190, 4, 22, 22), size, right).x(), 1920 + 1280 - 342);
}

TEST(TrayIconLookTest, ConnectedAndIdleImages) {
    EXPECT_EQ(trayIconSymbol(true), "MenuBarConnected");
    EXPECT_EQ(trayIconSymbol(false), "MenuBarIdle");
}

// Offscreen there is no tray host: the item says so once and the popover opens as a window,
// sized to the panel, showing the loading layer of the signed-out root; the icon only toggles it.
// A signed-in panel of the test's own, named "signedIn", made for `presenters`.
struct TestSignedInPanel {
    QTemporaryDir dir;
    QObject presenters;
    TrayItem::SignedInPanel panel() {
        const QString file = dir.filePath(QStringLiteral("SignedIn.qml"));
        if (!QFile::exists(file)) {
            QFile out(file);
            EXPECT_TRUE(out.open(QIODevice::WriteOnly));
            out.write("import QtQuick\nItem { objectName: \"signedIn\"; required property QtObject presenters }\n");
        }
        return {QUrl::fromLocalFile(file), &presenters};
    }
};

TEST(TrayItemTest, WithoutTrayHostThePopoverOpensAsAWindow) {
    viewkit::theme::PanelLayout layout;
    QStringList menuTitles;
    accountviews::RootContent content([&menuTitles](QMenu &menu, bool signedIn) {
        menuTitles << (signedIn ? "signed in" : "signed out");
        menu.addAction("entry");
    });
    std::FILE *err = std::tmpfile();
    ASSERT_TRUE(err);
    TestSignedInPanel signedIn;
    TrayItem item(viewkit::theme::testEngine(), layout, content, signedIn.panel(), err);
    EXPECT_FALSE(item.popoverShown());
    item.show();
    EXPECT_TRUE(item.popoverShown());
    std::rewind(err);
    char line[200] = {};
    ASSERT_TRUE(std::fgets(line, sizeof line, err));
    EXPECT_STREQ(line, "tolvan-remote: the desktop has no system tray; the panel opens as a window\n");
    EXPECT_FALSE(std::fgets(line, sizeof line, err));
    std::fclose(err);

    auto &view = item.popover();
    EXPECT_EQ(view.title(), "Tolvan Remote Panel");
    EXPECT_EQ(view.size(), QSize(342, 425));
    auto *root = view.rootObject();
    ASSERT_TRUE(root);
    EXPECT_EQ(root->width(), 342);
    EXPECT_EQ(root->height(), 425);
    auto *pending = root->findChild<QQuickItem *>("pendingPanel");
    ASSERT_TRUE(pending);
    EXPECT_EQ(pending->property("panel").toInt(), static_cast<int>(accountviews::RootContent::Panel::SignIn));
    EXPECT_FALSE(root->findChild<QQuickItem *>("signedIn"));
    auto *settings = root->findChild<QQuickItem *>("settingsButton");
    ASSERT_TRUE(settings);
    EXPECT_EQ(settings->width(), 24);
    EXPECT_EQ(settings->mapToScene(QPointF(24, 0)), QPointF(342 - 12, 12));
    auto *logo = root->findChild<QQuickItem *>("productLogo");
    ASSERT_TRUE(logo && logo->isVisible());

    content.setSignedIn(true);
    auto *signedInPanel = root->findChild<QQuickItem *>("signedIn");
    ASSERT_TRUE(signedInPanel);
    EXPECT_EQ(signedInPanel->property("presenters").value<QObject *>(), &signedIn.presenters);

    // The icon follows the connected state with our own images.
    const auto image = [](const QIcon &icon) { return icon.pixmap(22, 22).toImage(); };
    const QImage idle = image(item.icon().icon());
    EXPECT_EQ(idle, image(QIcon(":/qt/qml/Tolvan/Theme/symbols/tray-idle.svg")));
    item.setConnected(true);
    EXPECT_EQ(image(item.icon().icon()), image(QIcon(":/qt/qml/Tolvan/Theme/symbols/tray-connected.svg")));
    EXPECT_NE(image(item.icon().icon()), idle);
    item.setConnected(false);
    EXPECT_EQ(image(item.icon().icon()), idle);

    item.togglePopover();
    EXPECT_FALSE(item.popoverShown());
    // The next opening takes the panel height of that moment.
    layout.setHeight(511.2);
    item.togglePopover();
    EXPECT_TRUE(item.popoverShown());
    EXPECT_EQ(view.size(), QSize(342, 512));
    // While it shows it follows the panel height, growing and shrinking.
    layout.setHeight(600.4);
    EXPECT_EQ(view.size(), QSize(342, 601));
    layout.setHeight(480);
    EXPECT_EQ(view.size(), QSize(342, 480));
    layout.setHeight(std::nan(""));
    item.togglePopover();
    item.togglePopover();
    EXPECT_EQ(view.size(), QSize(342, 425));
}

// The icon follows the host's connected controllers as the host model publishes them: from the
// value it holds when the item starts following, through every assignment, and no longer once
// the item is gone.
TEST(TrayItemTest, FollowsTheConnectedControllers) {
    const auto device = [](const char *name) {
        return host::ConnectedHostDevice{protocol::Uuid::random(), std::nullopt, name, {}};
    };
    const auto image = [](const QIcon &icon) { return icon.pixmap(22, 22).toImage(); };
    const QImage idle = image(QIcon(":/qt/qml/Tolvan/Theme/symbols/tray-idle.svg"));
    const QImage connected = image(QIcon(":/qt/qml/Tolvan/Theme/symbols/tray-connected.svg"));
    viewkit::theme::PanelLayout layout;
    accountviews::RootContent content([](QMenu &, bool) {});
    async::ChangeSignal changed;
    async::Published<std::vector<host::ConnectedHostDevice>> devices{{device("already there")}, changed};
    {
        TestSignedInPanel signedIn;
        TrayItem item(viewkit::theme::testEngine(), layout, content, signedIn.panel(), stderr);
        item.follow(devices);
        EXPECT_TRUE(item.connected()) << "the current value";
        EXPECT_EQ(image(item.icon().icon()), connected);

        const struct {
            const char *step;
            std::vector<host::ConnectedHostDevice> devices;
            bool connected;
        } steps[] = {
            {"the last controller leaves", {}, false},
            {"an equal assignment", {}, false},
            {"a controller connects", {device("Ada's iPhone")}, true},
            {"a second one connects", {device("Ada's iPhone"), device("Ada's iPad")}, true},
            {"one of them leaves", {device("Ada's iPad")}, true},
            {"the last one leaves", {}, false},
        };
        for (const auto &s : steps) {
            devices.set(s.devices);
            EXPECT_EQ(item.connected(), s.connected) << s.step;
            EXPECT_EQ(image(item.icon().icon()), s.connected ? connected : idle) << s.step;
        }
    }
    devices.set({device("after the item")});  // tells nobody: the item's observation ended with it
}

// A click that comes after a change of the content and before the next frame reaches the item
// that will be drawn under the pointer: a banner that has just appeared below the gear (never
// placed yet, it sits at the column's top until the frame lays the column out) does not take it.
TEST(PolishBeforeInputTest, AClickBeforeTheFrameReachesWhatTheLayoutPutsThere) {
    QQmlComponent component(&viewkit::theme::testEngine());
    component.setData(R"(
        import QtQuick
        Column {
            property string clicked
            width: 100
            Rectangle {
                width: 100; height: 40
                MouseArea { anchors.fill: parent; onClicked: parent.parent.clicked = "gear" }
            }
            Rectangle {
                objectName: "banner"
                visible: false
                width: 100; height: 40
                MouseArea { anchors.fill: parent; onClicked: parent.parent.clicked = "banner" }
            }
        })",
                      QUrl());
    for (bool polished : {false, true}) {
        QQuickWindow window;
        window.resize(100, 80);
        std::unique_ptr<QQuickItem> column(qobject_cast<QQuickItem *>(component.create()));
        ASSERT_TRUE(column) << component.errorString().toStdString();
        column->setParentItem(window.contentItem());
        if (polished) new PolishBeforeInput(window);
        window.show();
        column->findChild<QQuickItem *>("banner")->setVisible(true);
        const QPointF gear(50, 20);
        for (auto type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease}) {
            QMouseEvent event(type, gear, window.mapToGlobal(gear), Qt::LeftButton,
                              type == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(&window, &event);
        }
        EXPECT_EQ(column->property("clicked").toString(), polished ? "gear" : "banner");
    }
}

}  // namespace
}  // namespace tolvan::shell::tray

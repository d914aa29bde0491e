// The theme's QML components over the styles' rules, loaded offscreen.
#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/SymbolImageProvider.h"
#include "viewkit/theme/ViewEngine.h"
#include "viewkit/theme/testing/GuiTestApplication.h"

#include <QIcon>
#include <QImage>

#include <QColor>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <qtestsupport_core.h>

#include <gtest/gtest.h>

#include <memory>

namespace tolvan::viewkit::theme {
namespace {

// The item that `body`, QML under the QtQuick and Tolvan.Theme imports, makes; one that does not
// load fails the test.
std::unique_ptr<QQuickItem> load(const QByteArray &body) {
    QQmlComponent component(&testEngine());
    component.setData("import QtQuick\nimport Tolvan.Theme\n" + body, QUrl(QStringLiteral("qrc:/test/View.qml")));
    if (!component.isReady()) ADD_FAILURE() << component.errorString().toStdString();
    return std::unique_ptr<QQuickItem>(qobject_cast<QQuickItem *>(component.create()));
}

// Every symbol the views name, whether a card, a row, a button or a tile draws it.
constexpr const char *kViewSymbols[] = {
    "desktopcomputer", "laptopcomputer", "display", "iphone", "ipad", "rectangle.on.rectangle", "gearshape",
    "gearshape.fill", "moon", "number", "checkmark", "doc.on.doc", "chevron.down", "chevron.right", "plus",
    "arrow.clockwise", "exclamationmark.triangle.fill", "exclamationmark.circle.fill", "xmark", "xmark.circle.fill",
    "trash", "eye", "eye.slash", "checkmark.circle.fill", "circle", "clock.fill", "clock.arrow.circlepath", "link",
};

// Each is drawn from the installed icon theme, in the colour the view asks for.
TEST(SymbolViewTest, EverySymbolIsDrawnFromTheIconThemeInItsColour) {
    prepareViewEngine(testEngine());
    ASSERT_EQ(QIcon::themeName(), "Adwaita");
    SymbolImageProvider provider;
    const QColor red(232, 79, 80);
    for (const char *name : kViewSymbols) {
        SCOPED_TRACE(name);
        const QString icon = BrandTheme::iconName(QString::fromLatin1(name));
        ASSERT_FALSE(icon.isEmpty());
        EXPECT_TRUE(QIcon::hasThemeIcon(icon)) << icon.toStdString() << " is not in the installed theme";
        QSize size;
        const QImage image = provider.requestImage(icon + "/ffe84f50", &size, QSize(28, 28));
        ASSERT_EQ(size, QSize(28, 28));
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                if (pixel.alpha() == 0) continue;
                ++drawn;
                if (pixel.alpha() == 255) {
                    EXPECT_EQ(pixel.rgb(), red.rgb()) << x << "," << y;
                }
            }
        }
        EXPECT_GT(drawn, 20) << "the icon draws a shape";
    }
}

// The QML item loads its symbol at once, and draws nothing for no name.
TEST(SymbolViewTest, TheItemLoadsItsSymbol) {
    auto root = load(R"(
        Item {
            Symbol { objectName: "copy"; name: "doc.on.doc"; size: 11; colour: Theme.brandRed }
            Symbol { objectName: "none" }
        })");
    ASSERT_TRUE(root);
    auto *copy = root->findChild<QQuickItem *>("copy");
    EXPECT_EQ(copy->size(), QSizeF(11, 11));
    EXPECT_EQ(copy->property("status").toInt(), 1) << "Image.Ready";
    EXPECT_EQ(copy->property("source").toUrl(), QUrl("image://symbol/edit-copy-symbolic/ffe84f50"));
    EXPECT_EQ(root->findChild<QQuickItem *>("none")->property("status").toInt(), 0) << "Image.Null";
}

// The loading overlay: a white veil, translucent unless it hides what lies below, with the logo
// above the spinner in the middle. Checked on the items, without drawing: drawing offscreen with
// the software renderer leaves Qt's pixmaps behind at exit (the desktop test looks at the pixels).
TEST(LoadingOverlayViewTest, VeilLogoAndSpinner) {
    for (const bool opaque : {false, true}) {
        SCOPED_TRACE(opaque ? "opaque" : "translucent");
        auto root = load(QByteArray(R"(
            Rectangle {
                width: 342; height: 425; color: "black"
                BrandLoadingOverlay { objectName: "overlay"; anchors.fill: parent; isOpaque: )") +
                         (opaque ? "true" : "false") + " } }");
        ASSERT_TRUE(root);
        auto *overlay = root->findChild<QQuickItem *>("overlay");
        ASSERT_TRUE(overlay);
        const auto veil = overlay->property("color").value<QColor>();
        EXPECT_EQ(veil.rgb(), QColor(Qt::white).rgb());
        EXPECT_NEAR(veil.alphaF(), opaque ? 1.0 : 0.78, 0.005);
        EXPECT_EQ(overlay->size(), QSizeF(342, 425));
        EXPECT_EQ(overlay->property("accessibilityLabel").toString(), "Loading");

        auto *logo = root->findChild<QQuickItem *>("productLogo");
        auto *spinner = root->findChild<QQuickItem *>("spinner");
        ASSERT_TRUE(logo && spinner);
        EXPECT_EQ(logo->size(), QSizeF(72, 72));
        EXPECT_EQ(logo->property("status").toInt(), 1) << "the logo's image is loaded (Image.Ready)";
        EXPECT_EQ(spinner->property("status").toInt(), 1);
        EXPECT_TRUE(logo->isVisible() && spinner->isVisible());
        const QPointF logoCentre = logo->mapToItem(root.get(), QPointF(36, 36));
        const QPointF spinnerTop = spinner->mapToItem(root.get(), QPointF(16, 0));
        EXPECT_NEAR(logoCentre.x(), 171, 1);
        EXPECT_NEAR(spinnerTop.x(), 171, 1);
        EXPECT_EQ(spinnerTop.y() - logo->mapToItem(root.get(), QPointF(0, 72)).y(), 14);
    }
}

// The views' one clock ticks while an animation on it is shown and only then: the spinners turn
// on its ticks, and once each is hidden or gone nothing keeps the clock running.
TEST(AnimationClockViewTest, TicksWhileAnAnimationIsShown) {
    auto root = load(R"(
        Item {
            property bool clockRunning: AnimationClock.running
            width: 342; height: 425
            BrandLoadingOverlay { objectName: "first"; anchors.fill: parent }
            BrandLoadingOverlay { objectName: "second"; anchors.fill: parent }
        })");
    ASSERT_TRUE(root);
    auto *first = root->findChild<QQuickItem *>("first");
    auto *second = root->findChild<QQuickItem *>("second");
    ASSERT_TRUE(first && second);
    const auto clockRunning = [&] { return root->property("clockRunning").toBool(); };
    EXPECT_TRUE(clockRunning());

    auto *spinner = first->findChild<QQuickItem *>("spinner");
    ASSERT_TRUE(spinner);
    const qreal from = spinner->rotation();
    EXPECT_TRUE(QTest::qWaitFor([&] { return spinner->rotation() != from; }, 5000))
        << "waited 5 s for the spinner's first step";

    first->setVisible(false);
    EXPECT_TRUE(clockRunning()) << "the second spinner still turns";
    second->setVisible(false);
    EXPECT_FALSE(clockRunning()) << "no spinner is shown";
    second->setVisible(true);
    EXPECT_TRUE(clockRunning());
    delete second;
    EXPECT_FALSE(clockRunning()) << "the shown spinner is gone";
    root.reset();
}

// The attached loading layer: over the view while presented, gone (and letting clicks through)
// while not.
TEST(LoadingOverlayViewTest, LayerFollowsPresented) {
    for (const bool presented : {false, true}) {
        auto root = load(QByteArray(R"(
            Item { width: 342; height: 425
                LoadingLayer { objectName: "layer"; anchors.fill: parent; presented: )") +
                         (presented ? "true" : "false") + " } }");
        ASSERT_TRUE(root);
        auto *layer = root->findChild<QQuickItem *>("layer");
        ASSERT_TRUE(layer);
        EXPECT_EQ(layer->isVisible(), presented);
        EXPECT_EQ(layer->opacity(), presented ? 1.0 : 0.0);
        EXPECT_EQ(layer->z(), 1);
        EXPECT_NEAR(layer->property("color").value<QColor>().alphaF(), 0.78, 0.005);
    }
}

// The recovery overlay's column at the widths around its rule, its status text and label, and
// its cancel button, which asks for a disconnect each time it is pressed.
TEST(RecoveryOverlayViewTest, ColumnStatusAndCancel) {
    const struct {
        double width, columnX, columnWidth, padding;
    } cases[] = {{599, 0, 599, 20}, {600, 85, 430, 40}, {1000, 285, 430, 40}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        auto root = load(QByteArray(R"(
            Item { width: )") +
                         QByteArray::number(c.width) + R"(; height: 420
                property int cancels: 0
                ConnectionRecoveryOverlay { objectName: "overlay"; anchors.fill: parent
                    statusMessage: "Reconnecting to Study…"; onCancelRequested: parent.cancels++ } })");
        ASSERT_TRUE(root);
        auto *overlay = root->findChild<QQuickItem *>("overlay");
        auto *column = root->findChild<QQuickItem *>("recoveryColumn");
        auto *status = root->findChild<QQuickItem *>("statusText");
        auto *cancel = root->findChild<QQuickItem *>("cancelConnection");
        ASSERT_TRUE(overlay && column && status && cancel);
        EXPECT_EQ(column->x(), c.columnX);
        EXPECT_EQ(column->width(), c.columnWidth);
        EXPECT_EQ(cancel->mapToItem(root.get(), QPointF(0, 0)).x(), c.columnX + c.padding);
        EXPECT_EQ(cancel->width(), c.columnWidth - 2 * c.padding);
        EXPECT_EQ(cancel->height(), 52);
        EXPECT_EQ(root->height() - (column->y() + column->height()), 24);
        EXPECT_EQ(status->property("text").toString(), "Reconnecting to Study…");
        EXPECT_EQ(overlay->property("accessibilityLabel").toString(), "Reconnecting to Study…");
        EXPECT_EQ(cancel->property("text").toString(), "Cancel connection");
        EXPECT_EQ(root->findChild<QQuickItem *>("fill", Qt::FindChildrenRecursively)->property("color").value<QColor>(),
                  QColor(232, 79, 80));

        ASSERT_TRUE(QMetaObject::invokeMethod(cancel, "clicked"));
        ASSERT_TRUE(QMetaObject::invokeMethod(cancel, "clicked"));
        EXPECT_EQ(root->property("cancels").toInt(), 2);

        // A new status updates the text and the label; an empty one leaves the button.
        overlay->setProperty("statusMessage", QString());
        EXPECT_EQ(status->property("text").toString(), "");
        EXPECT_EQ(overlay->property("accessibilityLabel").toString(), "");
        EXPECT_TRUE(cancel->isVisible());
    }
}

double fillOpacity(QQuickItem *button) {
    return button->findChild<QQuickItem *>("fill")->opacity();
}

// The styles' sizes and their enabled and disabled looks, bound to the presenter's rules.
TEST(ButtonStylesViewTest, SizesAndLooks) {
    const auto root = load(R"(Column { width: 300
        GoldCapsuleButton { objectName: "account"; width: parent.width; text: "Sign in"; style: ButtonStyles.Account }
        GoldCapsuleButton { objectName: "welcome"; width: parent.width; text: "Sign in"; style: ButtonStyles.Welcome }
        GoldCapsuleButton { objectName: "verification"; text: "Go to sign in"; style: ButtonStyles.Verification }
        GoldCapsuleButton { objectName: "disabledGold"; width: parent.width; text: "Sign in"; enabled: false }
        ProviderSignInButton { objectName: "provider"; width: parent.width; height: 46 }
        ProviderSignInButton { objectName: "disabledProvider"; width: parent.width; height: 38; enabled: false }
        CircularNavigationButton { objectName: "circular"; symbol: "gearshape.fill" }
        PanelActionButton { objectName: "remove"; text: "Remove"; isDestructive: true }
        PanelActionButton { objectName: "add"; text: "Add"; enabled: false }
    })");
    ASSERT_TRUE(root);
    const auto item = [&root](const char *name) {
        auto *found = root->findChild<QQuickItem *>(name);
        if (!found) ADD_FAILURE() << name;
        return found;
    };
    EXPECT_EQ(item("account")->height(), 40);
    EXPECT_EQ(item("welcome")->height(), 38);
    auto *verification = item("verification");
    EXPECT_EQ(verification->height(), 44);
    EXPECT_EQ(verification->width(), verification->findChild<QQuickItem *>("label")->implicitWidth() + 48);
    EXPECT_EQ(fillOpacity(item("account")), 1.0);
    EXPECT_EQ(item("account")->findChild<QQuickItem *>("label")->opacity(), 1.0);
    EXPECT_NEAR(fillOpacity(item("disabledGold")), 0.38, 1e-9);
    EXPECT_NEAR(item("disabledGold")->findChild<QQuickItem *>("label")->opacity(), 0.48, 1e-9);
    EXPECT_EQ(item("provider")->height(), 46);
    EXPECT_EQ(fillOpacity(item("provider")), 1.0);
    EXPECT_NEAR(fillOpacity(item("disabledProvider")), 0.45, 1e-9);
    EXPECT_NEAR(item("disabledProvider")->property("labelOpacity").toDouble(), 0.6, 1e-9);
    auto *circular = item("circular");
    EXPECT_EQ(circular->size(), QSizeF(44, 44));
    EXPECT_NEAR(circular->findChild<QQuickItem *>("fill")->property("color").value<QColor>().alphaF(), 0.06, 0.005);
    auto *remove = item("remove");
    EXPECT_EQ(remove->height(), 20);
    EXPECT_EQ(remove->width(), remove->findChild<QQuickItem *>("label")->implicitWidth() + 20);
    EXPECT_EQ(remove->findChild<QQuickItem *>("fill")->property("color").value<QColor>(), QColor(232, 79, 80));
    EXPECT_EQ(remove->opacity(), 1.0);
    EXPECT_NEAR(item("add")->opacity(), 0.45, 1e-9);
}

}  // namespace
}  // namespace tolvan::viewkit::theme

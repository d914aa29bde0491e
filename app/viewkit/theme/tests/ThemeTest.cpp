/*
 * Checks the theme's rules by calling them directly, with no QML loaded: when the panel's height
 * notifies, how button state sets opacity, where the recovery column changes width, and which
 * symbols resolve to a bundled SVG. The expected numbers are written out here, so a deliberate
 * change of look must be made here too.
 */
#include "viewkit/theme/BrandTheme.h"
#include "viewkit/theme/ButtonStyles.h"
#include "viewkit/theme/Overlays.h"
#include "viewkit/theme/PanelLayout.h"

#include <QFile>

#include <gtest/gtest.h>

#include <cmath>

namespace tolvan::viewkit::theme {
namespace {

TEST(PanelLayoutTest, OnlyADifferentHeightOrNaNNotifies) {
    PanelLayout layout;
    EXPECT_EQ(layout.height(), 425.0);
    EXPECT_EQ(layout.width(), 342);
    int changes = 0;
    // A connection without a context object runs the lambda inside setHeight, so the count can be
    // read right after each call.
    QObject::connect(&layout, &PanelLayout::heightChanged, [&changes] { ++changes; });

    layout.setHeight(425.0);
    EXPECT_EQ(changes, 0);
    layout.setHeight(512.0);
    EXPECT_EQ(changes, 1);
    EXPECT_EQ(layout.height(), 512.0);
    layout.setHeight(512.0);
    EXPECT_EQ(changes, 1);
    // NaN counts as a change on either side, also when NaN follows NaN.
    layout.setHeight(std::nan(""));
    layout.setHeight(std::nan(""));
    layout.setHeight(512.0);
    // One change from the first 512, one for each NaN, and one for going back to 512 make four.
    EXPECT_EQ(changes, 4);
}

TEST(ButtonStylesTest, DisabledLookWinsOverPressed) {
    const struct {
        bool enabled, pressed;
        // The label columns stay at 1.0 in the pressed row because those functions take only the
        // enabled flag: pressing dims the fill and leaves the text at full strength.
        double gold, goldLabel, provider, providerLabel, panel, prominent;
    } cases[] = {
        {true, false, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0},
        {true, true, 0.78, 1.0, 0.78, 1.0, 0.72, 0.8},
        {false, false, 0.38, 0.48, 0.45, 0.6, 0.45, 0.45},
        {false, true, 0.38, 0.48, 0.45, 0.6, 0.45, 0.45},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "enabled " << c.enabled << " pressed " << c.pressed);
        EXPECT_EQ(ButtonStyles::goldFillOpacity(c.enabled, c.pressed), c.gold);
        EXPECT_EQ(ButtonStyles::goldLabelOpacity(c.enabled), c.goldLabel);
        EXPECT_EQ(ButtonStyles::providerFillOpacity(c.enabled, c.pressed), c.provider);
        EXPECT_EQ(ButtonStyles::providerLabelOpacity(c.enabled), c.providerLabel);
        EXPECT_EQ(ButtonStyles::panelActionOpacity(c.enabled, c.pressed), c.panel);
        EXPECT_EQ(ButtonStyles::prominentDestructiveOpacity(c.enabled, c.pressed), c.prominent);
        // These two have no pressed look, so their value depends on enabled alone.
        EXPECT_EQ(ButtonStyles::plainButtonOpacity(c.enabled), c.enabled ? 1.0 : 0.45);
        EXPECT_EQ(ButtonStyles::linkOpacity(c.enabled), c.enabled ? 1.0 : 0.48);
    }
}

TEST(ButtonStylesTest, ConnectionButtonDimsWhenPressedWhateverItsLook) {
    EXPECT_EQ(ButtonStyles::remoteConnectionFill(true), QColor(232, 79, 80));
    EXPECT_EQ(ButtonStyles::remoteConnectionLabel(true), QColor(Qt::white));
    const QColor disabledFill = ButtonStyles::remoteConnectionFill(false);
    // rgb() leaves out the alpha, so the colour is compared here and the transparency on its own
    // below. The 0.005 tolerance is wider than one 8-bit alpha step, 1/255 or about 0.0039.
    EXPECT_EQ(disabledFill.rgb(), BrandTheme::brandNavy().rgb());
    EXPECT_NEAR(disabledFill.alphaF(), 0.09, 0.005);
    EXPECT_NEAR(ButtonStyles::remoteConnectionLabel(false).alphaF(), 0.35, 0.005);
    // The flag here is pressed, not enabled as in the fill and label calls above.
    EXPECT_EQ(ButtonStyles::remoteConnectionOpacity(true), 0.78);
    EXPECT_EQ(ButtonStyles::remoteConnectionOpacity(false), 1.0);
    EXPECT_EQ(ButtonStyles::circularNavigationFillOpacity(true), 0.11);
    EXPECT_EQ(ButtonStyles::circularNavigationFillOpacity(false), 0.06);
}

TEST(ButtonStylesTest, GoldCapsuleSizes) {
    using G = ButtonStyles::GoldCapsule;
    EXPECT_EQ(ButtonStyles::goldHeight(G::Account), 40);
    EXPECT_EQ(ButtonStyles::goldHeight(G::Welcome), 38);
    EXPECT_EQ(ButtonStyles::goldHeight(G::Verification), 44);
    EXPECT_TRUE(ButtonStyles::goldFillsWidth(G::Account));
    EXPECT_TRUE(ButtonStyles::goldFillsWidth(G::Welcome));
    // This style takes its width from its label instead of from its parent.
    EXPECT_FALSE(ButtonStyles::goldFillsWidth(G::Verification));
}

TEST(OverlaysTest, RecoveryColumnNarrowsFromSixHundred) {
    const struct {
        double width;
        int padding;
        // 600 itself belongs to the wide side, so the column drops from 599 to 430 there. The
        // padding lies inside the column: 430 less 2 x 40 leaves 350 for the content.
        double column;
    } cases[] = {{320, 20, 320}, {599, 20, 599}, {600, 40, 430}, {1000, 40, 430}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.width);
        EXPECT_EQ(Overlays::recoverySidePadding(c.width), c.padding);
        EXPECT_EQ(Overlays::recoveryColumnWidth(c.width), c.column);
    }
    // Infinity means no cap, which is why the 599 row keeps its full width.
    EXPECT_TRUE(std::isinf(Overlays::recoveryMaxWidth(599)));
    EXPECT_EQ(Overlays::veilOpacity(true), 1.0);
    EXPECT_EQ(Overlays::veilOpacity(false), 0.78);
}

TEST(BrandThemeTest, EverySymbolTheViewsNameIsOurOwnFile) {
    EXPECT_EQ(BrandTheme::brandRed(), QColor(232, 79, 80));
    EXPECT_EQ(BrandTheme::brandGold(), QColor(255, 204, 53));
    EXPECT_EQ(BrandTheme::brandNavy(), QColor(16, 35, 63));
    EXPECT_EQ(BrandTheme::brandPaleRed(), QColor(252, 230, 230));
    for (const char *name :
         {"ProductLogo", "MenuBarIdle", "MenuBarConnected", "progress", "gearshape.fill", "apple.logo",
          "xmark.circle.fill", "xmark", "trash", "eye.slash", "checkmark.circle.fill", "desktopcomputer"}) {
        const QUrl file = BrandTheme::symbol(QString::fromLatin1(name));
        ASSERT_FALSE(file.isEmpty()) << name;
        // QFile does not open qrc URLs, so the URL's path gets the ":" prefix that Qt's resource
        // files use.
        QFile resource(QLatin1Char(':') + file.path());
        EXPECT_TRUE(resource.open(QIODevice::ReadOnly)) << name;
        EXPECT_TRUE(resource.readAll().startsWith("<svg ")) << name;
    }
    // An unknown name gives an empty URL, so callers can tell it from a symbol that exists.
    EXPECT_TRUE(BrandTheme::symbol(QStringLiteral("no.such.symbol")).isEmpty());
}

}  // namespace
}  // namespace tolvan::viewkit::theme

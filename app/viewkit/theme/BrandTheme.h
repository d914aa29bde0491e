/*
 * Gives fixed design values from static getters, so C++ can call them without an instance, while
 * QML reads those that also have a property on the singleton. Opaque colours are built directly;
 * translucent ones pass a base colour and an opacity through faded() and blend with whatever is
 * painted beneath. Nothing is stored or announced, so a value cannot change while a view is bound
 * to it. A colour getter without a matching Q_PROPERTY is reachable from C++ only.
 */
#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QUrl>

namespace tolvan::viewkit::theme {

// The brand's colours, every other colour the views draw with (by the part of the views that
// uses it), the one font family and the symbol set, shared by every view (the QML singleton
// Theme). The colours are constants; symbol() maps the symbol names the views use to our own
// artwork.
class BrandTheme : public QObject {
    Q_OBJECT
    QML_NAMED_ELEMENT(Theme)
    QML_SINGLETON
    Q_PROPERTY(QColor brandRed READ brandRed CONSTANT)
    Q_PROPERTY(QColor brandGold READ brandGold CONSTANT)
    Q_PROPERTY(QColor brandNavy READ brandNavy CONSTANT)
    Q_PROPERTY(QColor brandPaleRed READ brandPaleRed CONSTANT)
    // Grounds and texts every view shares.
    Q_PROPERTY(QColor paper READ paper CONSTANT)
    Q_PROPERTY(QColor onAccent READ onAccent CONSTANT)
    Q_PROPERTY(QColor ink READ ink CONSTANT)
    Q_PROPERTY(QColor strongText READ strongText CONSTANT)
    Q_PROPERTY(QColor secondaryText READ secondaryText CONSTANT)
    Q_PROPERTY(QColor divider READ divider CONSTANT)
    // The sign-in panel and the account-deletion sheet.
    Q_PROPERTY(QColor fieldBorder READ fieldBorder CONSTANT)
    Q_PROPERTY(QColor placeholderText READ placeholderText CONSTANT)
    Q_PROPERTY(QColor verificationGround READ verificationGround CONSTANT)
    Q_PROPERTY(QColor sheetAccountText READ sheetAccountText CONSTANT)
    Q_PROPERTY(QColor alertVeil READ alertVeil CONSTANT)
    Q_PROPERTY(QColor alertBorder READ alertBorder CONSTANT)
    // The host dashboard.
    Q_PROPERTY(QColor dashboardRowFill READ dashboardRowFill CONSTANT)
    Q_PROPERTY(QColor dashboardHeaderFill READ dashboardHeaderFill CONSTANT)
    Q_PROPERTY(QColor dashboardPrimary READ dashboardPrimary CONSTANT)
    Q_PROPERTY(QColor dashboardNeutral READ dashboardNeutral CONSTANT)
    Q_PROPERTY(QColor dashboardIcon READ dashboardIcon CONSTANT)
    Q_PROPERTY(QColor dashboardWarning READ dashboardWarning CONSTANT)
    Q_PROPERTY(QColor statusChevron READ statusChevron CONSTANT)
    Q_PROPERTY(QColor statusTitle READ statusTitle CONSTANT)
    Q_PROPERTY(QColor pairMacMark READ pairMacMark CONSTANT)
    Q_PROPERTY(QColor pairMacText READ pairMacText CONSTANT)
    Q_PROPERTY(QColor pairMacBorder READ pairMacBorder CONSTANT)
    Q_PROPERTY(QColor pairCodeFill READ pairCodeFill CONSTANT)
    Q_PROPERTY(QColor inventoryFill READ inventoryFill CONSTANT)
    Q_PROPERTY(QColor bannerFill READ bannerFill CONSTANT)
    Q_PROPERTY(QColor bannerBorder READ bannerBorder CONSTANT)
    Q_PROPERTY(QColor transferErrorText READ transferErrorText CONSTANT)
    Q_PROPERTY(QColor dialogBorder READ dialogBorder CONSTANT)
    Q_PROPERTY(QColor restartPromptFill READ restartPromptFill CONSTANT)
    // The remote log.
    Q_PROPERTY(QColor logCanvas READ logCanvas CONSTANT)
    Q_PROPERTY(QColor logInk READ logInk CONSTANT)
    Q_PROPERTY(QColor logSecondaryInk READ logSecondaryInk CONSTANT)
    Q_PROPERTY(QColor logMutedInk READ logMutedInk CONSTANT)
    Q_PROPERTY(QColor logCardBorder READ logCardBorder CONSTANT)
    Q_PROPERTY(QColor logRowDivider READ logRowDivider CONSTANT)
    Q_PROPERTY(QColor logTileFill READ logTileFill CONSTANT)
    Q_PROPERTY(QColor logAmber READ logAmber CONSTANT)
    Q_PROPERTY(QColor logAmberFill READ logAmberFill CONSTANT)
    Q_PROPERTY(QColor logClose READ logClose CONSTANT)
    // The controller window: its host picker and its session.
    Q_PROPERTY(QColor pickerGround READ pickerGround CONSTANT)
    Q_PROPERTY(QColor pickerSoftText READ pickerSoftText CONSTANT)
    Q_PROPERTY(QColor pickerTile READ pickerTile CONSTANT)
    Q_PROPERTY(QColor pickerMarkRing READ pickerMarkRing CONSTANT)
    Q_PROPERTY(QColor radarBorder READ radarBorder CONSTANT)
    Q_PROPERTY(QColor radarGlow READ radarGlow CONSTANT)
    Q_PROPERTY(QColor radarRing READ radarRing CONSTANT)
    Q_PROPERTY(QColor radarSweep READ radarSweep CONSTANT)
    Q_PROPERTY(QColor sessionBarFill READ sessionBarFill CONSTANT)
    Q_PROPERTY(QColor sessionBarText READ sessionBarText CONSTANT)
    Q_PROPERTY(QColor disconnectText READ disconnectText CONSTANT)
    Q_PROPERTY(QColor showBarsFill READ showBarsFill CONSTANT)
    Q_PROPERTY(QString fontFamily READ fontFamily CONSTANT)
    Q_PROPERTY(QUrl productLogo READ productLogo CONSTANT)
public:
    using QObject::QObject;

    // The four brand values are opaque 8-bit RGB. Gold and navy are also the base of translucent
    // tints, here and in ButtonStyles, so changing one shifts those tints as well.
    static QColor brandRed() { return QColor(232, 79, 80); }
    static QColor brandGold() { return QColor(255, 204, 53); }
    static QColor brandNavy() { return QColor(16, 35, 63); }
    static QColor brandPaleRed() { return QColor(252, 230, 230); }

    static QColor paper() { return Qt::white; }     // panels, windows, cards
    static QColor onAccent() { return Qt::white; }  // labels on red, black and dark grounds
    static QColor ink() { return Qt::black; }
    // Opacity rather than a fixed grey lets the text take on its ground: over white, 0.94 black
    // gives about grey 15, since 255 * 0.06 = 15.3.
    static QColor strongText() { return faded(Qt::black, 0.94); }
    // Over white, 255 * 0.42 leaves about grey 107.
    static QColor secondaryText() { return faded(Qt::black, 0.58); }
    static QColor divider() { return faded(Qt::black, 0.1); }

    // Twice the opacity of divider(): over white this is grey 204, as 255 * 0.8 = 204.
    static QColor fieldBorder() { return faded(Qt::black, 0.2); }
    static QColor placeholderText() { return faded(Qt::black, 0.35); }
    // Barely visible: over white, 255 * 0.965 is about grey 246.
    static QColor verificationGround() { return faded(Qt::black, 0.035); }
    static QColor sheetAccountText() { return faded(Qt::black, 0.5); }
    static QColor alertVeil() { return faded(Qt::black, 0.25); }
    static QColor alertBorder() { return faded(Qt::black, 0.12); }

    static QColor dashboardRowFill() { return faded(Qt::white, 0.82); }
    // fromRgbF takes channels from 0 to 1 and leaves alpha at 1, so the result is opaque; 0.97,
    // 0.98, 0.99 is about 247, 250, 252 in 8-bit terms.
    static QColor dashboardHeaderFill() { return QColor::fromRgbF(0.97f, 0.98f, 0.99f); }
    static QColor dashboardPrimary() { return QColor::fromRgbF(0.2f, 0.28f, 0.4f); }
    static QColor dashboardNeutral() { return QColor::fromRgbF(0.36f, 0.39f, 0.46f); }
    static QColor dashboardIcon() { return QColor::fromRgbF(0.51f, 0.61f, 0.74f); }  // icons and secondary text
    // No Q_PROPERTY names this getter, so QML cannot bind it and C++ has to hand the colour over.
    // It is about 0, 158, 51 in 8-bit terms.
    static QColor dashboardGood() { return QColor::fromRgbF(0.0f, 0.62f, 0.2f); }
    static QColor dashboardWarning() { return QColor::fromRgbF(1.0f, 0.62f, 0.0f); }  // also what is in transition
    static QColor statusChevron() { return QColor::fromRgbF(0.53f, 0.63f, 0.76f); }
    static QColor statusTitle() { return QColor::fromRgbF(0.19f, 0.26f, 0.36f); }
    static QColor pairMacMark() { return QColor::fromRgbF(0.88f, 0.43f, 0.0f); }
    static QColor pairMacText() { return QColor::fromRgbF(0.22f, 0.29f, 0.4f); }
    static QColor pairMacBorder() { return QColor::fromRgbF(0.85f, 0.89f, 0.94f); }
    static QColor pairCodeFill() { return QColor::fromRgbF(0.95f, 0.97f, 0.99f); }
    // Close to white yet not equal to it: about 254, 254, 255.
    static QColor inventoryFill() { return QColor::fromRgbF(0.995f, 0.997f, 1.0f); }
    // Over white the tint comes to about 255, 250, 235: each channel is 0.1 of the gold plus 0.9
    // of 255.
    static QColor bannerFill() { return faded(brandGold(), 0.1); }
    static QColor bannerBorder() { return faded(brandGold(), 0.36); }
    // Pure 255, 0, 0, not the softer brandRed().
    static QColor transferErrorText() { return Qt::red; }
    // An opaque mid grey that looks the same on any ground; it has no property, so only C++ can
    // read it.
    static QColor offlineDot() { return QColor(128, 128, 128); }
    static QColor dialogBorder() { return faded(Qt::black, 0.15); }
    static QColor restartPromptFill() { return faded(brandGold(), 0.18); }

    static QColor logCanvas() { return QColor::fromRgbF(0.973f, 0.98f, 0.988f); }
    static QColor logInk() { return QColor::fromRgbF(0.059f, 0.114f, 0.224f); }
    static QColor logSecondaryInk() { return QColor::fromRgbF(0.443f, 0.502f, 0.588f); }
    static QColor logMutedInk() { return QColor::fromRgbF(0.58f, 0.655f, 0.773f); }
    // The opaque base of the card border and the row divider, about 226, 232, 240. Changing it
    // moves both, though QML sees only the two derived colours.
    static QColor logBorder() { return QColor::fromRgbF(0.886f, 0.91f, 0.941f); }
    // Over white, 0.8 of the base gives about 232, 237, 243; the row divider's 0.45 gives the
    // lighter 242, 245, 248.
    static QColor logCardBorder() { return faded(logBorder(), 0.8); }
    static QColor logRowDivider() { return faded(logBorder(), 0.45); }
    // The base of logTileFill(), which is the only one of the two that QML can bind.
    static QColor logRowFill() { return QColor::fromRgbF(0.945f, 0.961f, 0.98f); }
    static QColor logTileFill() { return faded(logRowFill(), 0.9); }
    static QColor logAmber() { return QColor::fromRgbF(0.851f, 0.467f, 0.024f); }
    static QColor logAmberFill() { return QColor::fromRgbF(0.996f, 0.953f, 0.78f); }
    static QColor logClose() { return QColor::fromRgbF(0.937f, 0.267f, 0.267f); }
    // Qt::darkGreen is 0, 128, 0. This getter has no property either.
    static QColor logLive() { return QColor(Qt::darkGreen); }

    // This near-black ground decides how the picker's white tints look: pickerTile(), white at
    // 0.08, comes to about 25, 28, 34 over it.
    static QColor pickerGround() { return QColor(5, 8, 15); }
    static QColor pickerOnlineGreen() { return QColor(47, 182, 124); }
    static QColor pickerSoftText() { return faded(Qt::white, 0.6); }
    static QColor pickerTile() { return faded(Qt::white, 0.08); }
    // Slightly fainter than pickerTile(). This fill, the selected fill and the offline name have
    // no property, so they reach QML only through C++ code.
    static QColor pickerRowFill() { return faded(Qt::white, 0.06); }
    // Gold in place of white sets the selected row apart: over pickerGround() it gives about 40,
    // 35, 20.
    static QColor pickerSelectedRowFill() { return faded(brandGold(), 0.14); }
    static QColor pickerOfflineName() { return faded(Qt::white, 0.5); }
    static QColor pickerMarkRing() { return faded(Qt::white, 0.3); }  // and the offline dot
    // The radar colours share one gold and differ only in opacity, from 0.14 to 0.24, so parts
    // painted over each other add up to a stronger gold.
    static QColor radarBorder() { return faded(brandGold(), 0.2); }
    static QColor radarGlow() { return faded(brandGold(), 0.14); }
    static QColor radarRing() { return faded(brandGold(), 0.18); }
    static QColor radarSweep() { return faded(brandGold(), 0.24); }
    static QColor sessionBarFill() { return QColor::fromRgbF(0.96f, 0.96f, 0.97f); }
    static QColor sessionBarText() { return faded(Qt::black, 0.55); }
    static QColor disconnectText() { return QColor(0xd0, 0x30, 0x2f); }
    static QColor showBarsFill() { return faded(Qt::white, 0.72); }

    static QString fontFamily() { return QStringLiteral("Inter"); }
    // symbol() maps this name to product-logo.svg in the theme's resources. If the name left its
    // table, this would become an empty URL.
    static QUrl productLogo() { return symbol(QStringLiteral("ProductLogo")); }

    // `colour` at `opacity` (0 to 1).
    static QColor faded(QColor colour, double opacity) {
        // Sets the alpha outright rather than scaling it, so a translucent base loses its own
        // opacity: faded(divider(), 0.5) is black at 0.5, not at 0.05. The parameter is a copy, so
        // the caller's colour stays as it was.
        colour.setAlphaF(static_cast<float>(opacity));
        return colour;
    }
    // The file of a symbol by its name; an empty URL for a name the set does not hold.
    Q_INVOKABLE static QUrl symbol(const QString &name);
};

}  // namespace tolvan::viewkit::theme

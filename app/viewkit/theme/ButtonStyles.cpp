/*
 * Maps a button's flags or style to an opacity, a height or a colour, with BrandTheme supplying
 * most of the palette. The functions keep no state, so a result depends on the arguments alone.
 * Where both flags count, enabled is tested before pressed.
 */
#include "viewkit/theme/ButtonStyles.h"

#include "viewkit/theme/BrandTheme.h"

namespace tolvan::viewkit::theme {
double ButtonStyles::goldFillOpacity(bool enabled, bool pressed) {
    if (!enabled) return 0.38;
    return pressed ? 0.78 : 1.0;
}

double ButtonStyles::goldLabelOpacity(bool enabled) {
    return enabled ? 1.0 : 0.48;
}

int ButtonStyles::goldHeight(GoldCapsule style) {
    switch (style) {
        case GoldCapsule::Account:
            return 40;
        case GoldCapsule::Welcome:
            return 38;
        case GoldCapsule::Verification:
            return 44;
    }
    // Reached only for a value outside the enum, such as a cast number, which then gets the
    // Account height.
    return 40;
}

double ButtonStyles::providerFillOpacity(bool enabled, bool pressed) {
    if (!enabled) return 0.45;
    return pressed ? 0.78 : 1.0;
}

double ButtonStyles::providerLabelOpacity(bool enabled) {
    return enabled ? 1.0 : 0.6;
}

// Disabled, the fill is a faint navy tint rather than a dimmed red.
QColor ButtonStyles::remoteConnectionFill(bool enabled) {
    return enabled ? BrandTheme::brandRed() : BrandTheme::faded(BrandTheme::brandNavy(), 0.09);
}

QColor ButtonStyles::remoteConnectionLabel(bool enabled) {
    return enabled ? QColor(Qt::white) : BrandTheme::faded(BrandTheme::brandNavy(), 0.35);
}

QColor ButtonStyles::panelActionFill(bool destructive) {
    return destructive ? BrandTheme::brandRed() : QColor::fromRgbF(0.84f, 0.85f, 0.87f);
}

QColor ButtonStyles::panelActionLabel(bool destructive) {
    return destructive ? QColor(Qt::white) : BrandTheme::faded(Qt::black, 0.94);
}

// Pressing raises the black from 0.06 to 0.11, so this button darkens where the others fade.
QColor ButtonStyles::circularNavigationFill(bool pressed) {
    return BrandTheme::faded(Qt::black, circularNavigationFillOpacity(pressed));
}

double ButtonStyles::prominentDestructiveOpacity(bool enabled, bool pressed) {
    if (!enabled) return 0.45;
    return pressed ? 0.8 : 1.0;
}

double ButtonStyles::panelActionOpacity(bool enabled, bool pressed) {
    if (!enabled) return 0.45;
    return pressed ? 0.72 : 1.0;
}

}  // namespace tolvan::viewkit::theme

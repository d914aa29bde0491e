#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

namespace tolvan::viewkit::theme {

// The looks of the application's button styles: which fill, label colour and opacity a button
// shows for its enabled and pressed flags. A disabled button keeps its disabled look while it
// is pressed. The QML styles bind to these and hold no rule of their own.
class ButtonStyles : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    // Upper case: QML reads enum values by these names.
    enum class GoldCapsule { Account, Welcome, Verification };
    Q_ENUM(GoldCapsule)

    using QObject::QObject;

    // Gold capsules (sign-in submit, welcome "Sign in", "Go to sign in"): a navy label over gold.
    Q_INVOKABLE static double goldFillOpacity(bool enabled, bool pressed);
    Q_INVOKABLE static double goldLabelOpacity(bool enabled);
    Q_INVOKABLE static int goldHeight(GoldCapsule style);
    // The verification style hugs its label with 24 px on each side; the others fill the width.
    Q_INVOKABLE static bool goldFillsWidth(GoldCapsule style) { return style != GoldCapsule::Verification; }

    // The black capsule of the provider sign-in: white label over black.
    Q_INVOKABLE static double providerFillOpacity(bool enabled, bool pressed);
    Q_INVOKABLE static double providerLabelOpacity(bool enabled);

    // The wide red connection button; its enabled look is the caller's choice, not the view's.
    Q_INVOKABLE static QColor remoteConnectionFill(bool enabled);
    Q_INVOKABLE static QColor remoteConnectionLabel(bool enabled);
    Q_INVOKABLE static double remoteConnectionOpacity(bool pressed) { return pressed ? 0.78 : 1.0; }

    // The round 44 px icon button: black at that opacity.
    Q_INVOKABLE static double circularNavigationFillOpacity(bool pressed) { return pressed ? 0.11 : 0.06; }
    Q_INVOKABLE static QColor circularNavigationFill(bool pressed);

    // The sign-in panel's text links: dimmed while disabled.
    Q_INVOKABLE static double linkOpacity(bool enabled) { return enabled ? 1.0 : 0.48; }

    // The dashboard's plain buttons (the header's refresh, "Pair Mac"): dimmed while disabled.
    Q_INVOKABLE static double plainButtonOpacity(bool enabled) { return enabled ? 1.0 : 0.45; }

    // The prominent red buttons of the account-deletion sheet.
    Q_INVOKABLE static double prominentDestructiveOpacity(bool enabled, bool pressed);

    // The dashboard's small action buttons, grey or (destructive) red.
    Q_INVOKABLE static QColor panelActionFill(bool destructive);
    Q_INVOKABLE static QColor panelActionLabel(bool destructive);
    Q_INVOKABLE static double panelActionOpacity(bool enabled, bool pressed);
};

}  // namespace tolvan::viewkit::theme

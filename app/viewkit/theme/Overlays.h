#pragma once
#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>

#include <limits>

namespace tolvan::viewkit::theme {

// The layout rules of the loading and connection-recovery overlays.
class Overlays : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
public:
    using QObject::QObject;

    // The white veil: solid when the overlay hides what lies below, else translucent.
    Q_INVOKABLE static double veilOpacity(bool opaque) { return opaque ? 1.0 : 0.78; }
    Q_INVOKABLE static QColor veil(bool opaque);
    // The fade of the loading overlay in and out, in milliseconds (ease-out).
    Q_INVOKABLE static int fadeMilliseconds() { return 150; }

    // The recovery overlay's column: narrow areas (below 600 px) get 20 px side padding and the
    // full width, wider ones 40 px and at most 430 px, centred.
    Q_INVOKABLE static int recoverySidePadding(double offeredWidth) { return offeredWidth < 600 ? 20 : 40; }
    Q_INVOKABLE static double recoveryMaxWidth(double offeredWidth) {
        return offeredWidth < 600 ? std::numeric_limits<double>::infinity() : 430.0;
    }
    // The column's width inside the offered width, padding included.
    Q_INVOKABLE static double recoveryColumnWidth(double offeredWidth);
};

}  // namespace tolvan::viewkit::theme

#pragma once
#include "async/Clock.h"
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "viewer/HostPicker.h"
#include "viewkit/KeyedListModel.h"
#include "viewkit/NextTurnRefresh.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantMap>

namespace tolvan::viewer {

// The host picker for its QML: the screen of HostPicker as properties, refreshed after each
// change of the session, the rows as a list keyed by host id, the radar's drawing at the clock's
// time, and the actions. While the view tells it is on screen, it holds the session's
// availability refresh. Main thread only.
class HostPickerPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool scanning READ scanning NOTIFY changed)
    Q_PROPERTY(QString countLine READ countLine NOTIFY changed)
    // Roles: id, name, online, selected, status, accessibilityLabel, accessibilityValue, fill,
    // borderWidth, nameColour, dotColour, showsMark.
    Q_PROPERTY(QAbstractListModel *rows READ rows CONSTANT)
    Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
    Q_PROPERTY(QString errorLine READ errorLine NOTIFY changed)
    Q_PROPERTY(bool showsCheckAgain READ showsCheckAgain NOTIFY changed)
    Q_PROPERTY(bool showsConnect READ showsConnect NOTIFY changed)
    Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY changed)
    Q_PROPERTY(bool connectEnabled READ connectEnabled NOTIFY changed)
    Q_PROPERTY(double connectOpacity READ connectOpacity NOTIFY changed)
public:
    // `session` and `clock` must outlive this.
    HostPickerPresenter(HostPickerSession &session, bool allowsConnection, async::Clock &clock,
                        QObject *parent = nullptr);

    bool scanning() const { return m_screen.scanning; }
    QString countLine() const { return m_screen.countLine; }
    QAbstractListModel *rows() { return &m_rows; }
    bool showsError() const { return m_screen.errorLine.has_value(); }
    QString errorLine() const { return m_screen.errorLine.value_or(QString()); }
    bool showsCheckAgain() const { return m_screen.showsCheckAgain; }
    bool showsConnect() const { return !m_screen.showsCheckAgain; }
    QString connectTitle() const { return m_screen.connectTitle; }
    bool connectEnabled() const { return m_screen.connectEnabled; }
    double connectOpacity() const { return m_screen.connectOpacity; }

    Q_INVOKABLE void tapRow(const QString &hostID);
    Q_INVOKABLE void connectToSelected() { m_picker.pressConnect(); }
    Q_INVOKABLE void checkAgain() { m_picker.pressCheckAgain(); }
    Q_INVOKABLE void pullToRefresh();
    // The picker came on screen or left it.
    Q_INVOKABLE void setShown(bool shown);
    bool holdsAvailabilityRefresh() const { return m_shown; }

    // The radar for a canvas of `width` × `height` now: {centre: point, rings: [radius],
    // sweepFrom, sweepTo, dots: [{x, y, size, colour}]}.
    Q_INVOKABLE QVariantMap radar(double width, double height) const;

signals:
    void changed();

private:
    void refresh();

    HostPickerSession &m_session;
    HostPicker m_picker;
    async::Clock &m_clock;
    HostPickerScreen m_screen;
    viewkit::KeyedListModel m_rows;
    bool m_shown = false;
    async::Subscription m_availabilityHold;
    viewkit::NextTurnRefresh m_sessionRefresh{*this, [this] { refresh(); }};
    async::TaskScope m_actions;
};

}  // namespace tolvan::viewer

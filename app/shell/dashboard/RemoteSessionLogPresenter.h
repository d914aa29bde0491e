#pragma once
#include "async/Observable.h"
#include "core/ControllerDeviceProfile.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "viewkit/ChangeAnnouncer.h"
#include "viewkit/KeyedListModel.h"
#include "viewkit/NextTurnRefresh.h"

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QObject>
#include <QString>

#include <chrono>
#include <vector>

namespace tolvan::dashboard {

// The remote log's texts. A duration is whole seconds (a negative one counts as 0): "m:ss" below
// an hour, "h:mm:ss" from an hour on.
QString durationText(double seconds);
QString familySymbol(protocol::ControllerDeviceFamily family);
QString familyLabel(protocol::ControllerDeviceFamily family);
QString connectionCountText(int count);                         // "1 connection", "2 connections"
QString startedText(std::chrono::system_clock::time_point at);  // abbreviated date, short time

// A row of the log's device or session card: the family's tile, the name above its detail (the
// family for a device, the start for a session), then the trailing text (a device's count, or
// "Live" in green for a live session) and the duration.
struct LogRow {
    QString id;
    QString name;
    QString symbol;
    QString label;  // the family's name
    QString detail;
    QString trailing;  // a device's count; empty for a session
    bool live = false;
    QString duration;
    bool showsTrailing() const { return live || !trailing.isEmpty(); }
    QString trailingText() const { return live ? QStringLiteral("Live") : trailing; }
    QColor trailingColour() const;
};

// The presenter of the remote-log view over the host's session log: the totals, one row per
// controller device and one per session, newest first, rebuilt on every change of the log. It has
// no clock: a live session's duration runs to its last recorded activity. Main thread only.
class RemoteSessionLogPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString connectionsText READ connectionsText NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(bool showsCards READ showsCards NOTIFY changed)
    // Roles of both lists: id, name, symbol, detail, showsTrailing, trailingText,
    // trailingColour, trailingBold, duration.
    Q_PROPERTY(QAbstractListModel *devices READ deviceList CONSTANT)
    Q_PROPERTY(QAbstractListModel *sessions READ sessionList CONSTANT)
public:
    // `store` must outlive this.
    explicit RemoteSessionLogPresenter(const hostsession::RemoteSessionLogStore &store, QObject *parent = nullptr);

    QString totalText() const { return m_total; }
    QString connectionsText() const { return m_connections; }
    bool empty() const { return m_sessions.empty(); }
    bool showsCards() const { return !empty(); }
    const std::vector<LogRow> &devices() const { return m_devices; }
    const std::vector<LogRow> &sessions() const { return m_sessions; }  // newest first
    QAbstractListModel *deviceList() { return &m_deviceList; }
    QAbstractListModel *sessionList() { return &m_sessionList; }

signals:
    void changed();

private:
    void update();

    const hostsession::RemoteSessionLogStore &m_store;
    QString m_total;
    QString m_connections;
    std::vector<LogRow> m_devices;
    std::vector<LogRow> m_sessions;
    viewkit::KeyedListModel m_deviceList;
    viewkit::KeyedListModel m_sessionList;
    viewkit::ChangeAnnouncer m_announcer{*this, QMetaMethod::fromSignal(&RemoteSessionLogPresenter::changed)};
    viewkit::NextTurnRefresh m_refresh{*this, [this] { update(); }};
};

}  // namespace tolvan::dashboard

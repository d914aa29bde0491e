#pragma once
#include "async/Observable.h"
#include "core/ControllerDeviceProfile.h"
#include "hostsession/RemoteSessionLogStore.h"

#include <QObject>
#include <QString>
#include <QVariantList>

#include <chrono>

namespace tolvan::dashboard {

// The remote log's texts. A duration is whole seconds (a negative one counts as 0): "m:ss" below
// an hour, "h:mm:ss" from an hour on.
QString durationText(double seconds);
QString familySymbol(protocol::ControllerDeviceFamily family);
QString familyLabel(protocol::ControllerDeviceFamily family);
QString connectionCountText(int count);                         // "1 connection", "2 connections"
QString startedText(std::chrono::system_clock::time_point at);  // abbreviated date, short time

// The presenter of the remote-log view over the host's session log: the totals, one row per
// controller device and one per session, newest first, rebuilt on every change of the log. It has
// no clock: a live session's duration runs to its last recorded activity. Main thread only.
class RemoteSessionLogPresenter : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString totalText READ totalText NOTIFY changed)
    Q_PROPERTY(QString connectionsText READ connectionsText NOTIFY changed)
    Q_PROPERTY(bool empty READ empty NOTIFY changed)
    Q_PROPERTY(QVariantList devices READ devices NOTIFY changed)
    Q_PROPERTY(QVariantList sessions READ sessions NOTIFY changed)
public:
    // `store` must outlive this.
    explicit RemoteSessionLogPresenter(const hostsession::RemoteSessionLogStore &store, QObject *parent = nullptr);

    QString totalText() const { return m_total; }
    QString connectionsText() const { return m_connections; }
    bool empty() const { return m_sessions.isEmpty(); }
    // Each: id, name, symbol, label, count, duration.
    QVariantList devices() const { return m_devices; }
    // Each: id, name, symbol, label, started, live, duration.
    QVariantList sessions() const { return m_sessions; }

signals:
    void changed();

private:
    void update();

    const hostsession::RemoteSessionLogStore &m_store;
    QString m_total;
    QString m_connections;
    QVariantList m_devices;
    QVariantList m_sessions;
    bool m_updatePending = false;
    async::Subscription m_subscription;
};

}  // namespace tolvan::dashboard

#pragma once
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "host/HostAppState.h"
#include "shell/dashboard/DashboardSession.h"

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::dashboard {

// The dashboard around its sections: which root content shows (the main layout or the remote
// log), the loading overlay while a pairing update runs, the refreshes while the dashboard is on
// screen (the host's local state once, then the session's 5 s availability refresh, which the
// dashboard holds for as long as it shows, whoever is signed in on the controller side) and the
// refresh when the application becomes active. Main thread only.
class DashboardShell : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool showsRemoteLog READ showsRemoteLog NOTIFY changed)
    Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY changed)
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    struct Actions {
        Operation refreshLocalState{};
    };

    // `host` and `session` must outlive this.
    DashboardShell(const host::HostAppState &host, DashboardSession &session, Actions actions,
                   QObject *parent = nullptr);

    bool showsRemoteLog() const { return m_showsRemoteLog; }
    bool loadingShown() const { return m_loadingShown; }

    // The dashboard came on screen (its refreshes start) or left it (they stop).
    Q_INVOKABLE void setShown(bool shown);
    bool holdsAvailabilityRefresh() const { return m_holdsRefresh; }
    // The application became active: the host's local state is refreshed; earlier such refreshes
    // go on.
    void applicationBecameActive();

    // The remote log in place of the main layout, and back; the sections keep their state.
    Q_INVOKABLE void showRemoteLog();
    Q_INVOKABLE void closeRemoteLog();

signals:
    void changed();

private:
    void set(bool &field, bool value);

    QCoro::Task<> refreshWhileShown(std::stop_token stop);

    const host::HostAppState &m_host;
    DashboardSession &m_session;
    Actions m_actions;
    bool m_showsRemoteLog = false;
    bool m_loadingShown = false;
    bool m_shown = false;
    bool m_holdsRefresh = false;
    async::Subscription m_subscription;
    async::Subscription m_availabilityHold;
    async::TaskScope m_activations;
    async::TaskScope m_shownTasks;  // last: destroyed first
};

}  // namespace tolvan::dashboard

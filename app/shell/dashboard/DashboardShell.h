#pragma once
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "host/HostAppState.h"
#include "shell/dashboard/HostsRefresh.h"

#include <QCoro/QCoroTask>
#include <QObject>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::dashboard {

// The dashboard around its sections: which root content shows (the main layout or the remote
// log), the loading overlay while a pairing update runs, the 5 s refresh loop while the dashboard
// is on screen and the refresh when the application becomes active. Main thread only.
class DashboardShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showsRemoteLog READ showsRemoteLog NOTIFY changed)
    Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY changed)
public:
    using Operation = HostsRefresh::Operation;
    struct Actions {
        Operation refreshLocalState{};
    };

    // `host` and `refresh` must outlive this.
    DashboardShell(const host::HostAppState &host, HostsRefresh &refresh, Actions actions, QObject *parent = nullptr);

    bool showsRemoteLog() const { return m_showsRemoteLog; }
    bool loadingShown() const { return m_loadingShown; }

    // The dashboard came on screen (the loop starts) or left it (the loop is cancelled).
    Q_INVOKABLE void setShown(bool shown);
    bool loopRunning() const { return m_loop.running() > 0; }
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

    const host::HostAppState &m_host;
    HostsRefresh &m_refresh;
    Actions m_actions;
    bool m_showsRemoteLog = false;
    bool m_loadingShown = false;
    bool m_shown = false;
    async::Subscription m_subscription;
    async::TaskScope m_activations;
    async::TaskScope m_loop;  // last: destroyed first
};

}  // namespace tolvan::dashboard

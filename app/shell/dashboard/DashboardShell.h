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
// is on screen, the refresh when the application becomes active, and the account-deletion sheet
// with the actions it is given. Main thread only.
class DashboardShell : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool showsRemoteLog READ showsRemoteLog NOTIFY changed)
    Q_PROPERTY(bool showsDeleteAccount READ showsDeleteAccount NOTIFY changed)
    Q_PROPERTY(bool loadingShown READ loadingShown NOTIFY changed)
public:
    using Operation = HostsRefresh::Operation;
    struct Actions {
        Operation refreshLocalState{};
        // The deletion sheet's session-stopping action: the controller side, then the host side.
        Operation resetControllerForSignOut{};
        Operation signOutHost{};
        // The deletion sheet's session-resuming action, for the signed-in user.
        std::function<std::optional<std::string>()> userID{};
        std::function<QCoro::Task<>(std::stop_token, std::string)> startHosting{};
        std::function<QCoro::Task<>(std::stop_token, std::string)> startController{};
    };

    // `host` and `refresh` must outlive this.
    DashboardShell(const host::HostAppState &host, HostsRefresh &refresh, Actions actions, QObject *parent = nullptr);

    bool showsRemoteLog() const { return m_showsRemoteLog; }
    bool showsDeleteAccount() const { return m_showsDeleteAccount; }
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
    // The account-deletion sheet over the dashboard.
    Q_INVOKABLE void showDeleteAccount();
    Q_INVOKABLE void closeDeleteAccount();

    // The sheet's actions: end the sessions before the deletion, resume them when it failed or
    // was cancelled (nothing when nobody is signed in).
    QCoro::Task<> stopSessionsForDeletion(std::stop_token stop);
    QCoro::Task<> resumeSessionsAfterDeletion(std::stop_token stop);

signals:
    void changed();

private:
    void set(bool &field, bool value);

    const host::HostAppState &m_host;
    HostsRefresh &m_refresh;
    Actions m_actions;
    bool m_showsRemoteLog = false;
    bool m_showsDeleteAccount = false;
    bool m_loadingShown = false;
    bool m_shown = false;
    async::Subscription m_subscription;
    async::TaskScope m_activations;
    async::TaskScope m_loop;  // last: destroyed first
};

}  // namespace tolvan::dashboard

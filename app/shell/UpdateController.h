#pragma once
#include "async/TaskScope.h"
#include "updater/Updater.h"

#include <QObject>

#include <memory>
#include <optional>

namespace tolvan::shell {

// What a user-started update check found: a newer release, none, or a failure.
struct UpdateCheckOutcome {
    std::optional<updater::UpdateRelease> newer;  // set when a newer release is out
    QString text;                                  // what the dialog says
};

// The software update controller of the views: whether a check may start now, and the check
// itself, whose outcome it tells through checked() (the desktop views show it in a dialog).
// Without an updater (no update feed is configured) no check can start. A check runs one at a
// time; the flag changes on the main thread. Main thread only.
class UpdateController : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool canCheckForUpdates READ canCheckForUpdates NOTIFY canCheckForUpdatesChanged)
public:
    // `version` and `build` are the running application's; no updater: updates are off.
    UpdateController(std::unique_ptr<updater::Updater> updater, QString version, QString build,
                     QObject *parent = nullptr);

    bool canCheckForUpdates() const { return m_updater && !m_checking; }
    Q_INVOKABLE void checkForUpdates();

signals:
    void canCheckForUpdatesChanged();
    void checked(const tolvan::shell::UpdateCheckOutcome &outcome);

private:
    QCoro::Task<> check(std::stop_token stop);
    void setChecking(bool checking);

    std::unique_ptr<updater::Updater> m_updater;
    QString m_version;
    QString m_build;
    bool m_checking = false;
    async::TaskScope m_checks;  // last: destroyed first
};

}  // namespace tolvan::shell

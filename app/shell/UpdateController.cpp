#include "shell/UpdateController.h"

#include "async/Cancelled.h"

namespace tolvan::shell {

UpdateController::UpdateController(std::unique_ptr<updater::Updater> updater, QString version, QString build,
                                   QObject *parent)
    : QObject(parent), m_updater(std::move(updater)), m_version(std::move(version)), m_build(std::move(build)) {}

void UpdateController::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    setChecking(true);
    m_checks.spawn([this](std::stop_token stop) { return check(stop); });
}

QCoro::Task<> UpdateController::check(std::stop_token stop) {
    UpdateCheckOutcome outcome;
    try {
        const auto release = co_await m_updater->latestRelease(stop);
        if (updater::isNewer(release, m_version, m_build)) {
            outcome.text = QStringLiteral("Tolvan Remote %1 (%2) is available. You have version %3 (%4).")
                               .arg(release.version, release.build, m_version, m_build);
            outcome.newer = release;
        } else {
            outcome.text = QStringLiteral("Tolvan Remote %1 (%2) is the newest version.").arg(m_version, m_build);
        }
    } catch (const updater::UpdaterError &e) {
        outcome.text = QStringLiteral("The update check failed: %1").arg(QString::fromUtf8(e.what()));
    }
    setChecking(false);
    emit checked(outcome);
}

void UpdateController::setChecking(bool checking) {
    if (checking == m_checking) return;
    m_checking = checking;
    emit canCheckForUpdatesChanged();
}

}  // namespace tolvan::shell

/*
 * Builds the settings menu from the host state at the moment it is filled, and runs the refresh,
 * sign-out and permission operations. The functions it runs are held in m_commands; the
 * asynchronous ones are spawned into m_tasks, so their tasks do not belong to the menu that
 * started them. m_isRefreshingStatus ties a refresh together: refreshAllStatus sets it before
 * spawning, and runRefresh clears it at the end.
 */
#include "shell/dashboard/DashboardHeader.h"

#include "accountviews/AccountMenuItems.h"
#include "viewkit/theme/ButtonStyles.h"

#include <QMenu>

namespace tolvan::dashboard {

DashboardHeader::DashboardHeader(const host::HostAppState &state, std::function<std::optional<QString>()> email,
                                 Commands commands, QObject *parent)
    : QObject(parent), m_state(state), m_email(std::move(email)), m_commands(std::move(commands)) {}

double DashboardHeader::refreshOpacity() const {
    return viewkit::theme::ButtonStyles::plainButtonOpacity(refreshEnabled());
}

void DashboardHeader::setRefreshing(bool refreshing) {
    // The one signal notifies isRefreshingStatus, refreshEnabled and refreshOpacity, so the flag
    // has to change before the emit, or bindings would read the old value.
    m_isRefreshingStatus = refreshing;
    emit isRefreshingStatusChanged();
}

void DashboardHeader::refreshAllStatus() {
    if (m_isRefreshingStatus) return;
    // Set before the task is spawned, so a second press is turned away even if the task has not
    // started yet.
    setRefreshing(true);
    m_tasks.spawn([this](std::stop_token stop) { return runRefresh(std::move(stop)); });
}

QCoro::Task<> DashboardHeader::runRefresh(std::stop_token stop) {
    // Both run at once; each reports its own outcome through its model.
    async::TaskScope both(stop);
    // Points into m_commands rather than copying the functions. An empty operation is skipped, and
    // the other one still runs.
    for (const auto *operation : {&m_commands.refreshHostStatus, &m_commands.refreshHosts})
        if (*operation) both.spawn([operation](std::stop_token token) { return (*operation)(std::move(token)); });
    // Whatever join throws is dropped here so that the flag is still cleared; left set, it would
    // make refreshAllStatus return early on every later press.
    try {
        co_await both.join(stop);
    } catch (...) {
    }
    setRefreshing(false);
}

void DashboardHeader::logOut() {
    m_tasks.spawn([this](std::stop_token stop) { return runLogOut(std::move(stop)); });
}

QCoro::Task<> DashboardHeader::runLogOut(std::stop_token stop) {
    if (m_commands.resetControllerForSignOut) co_await m_commands.resetControllerForSignOut(stop);
    if (m_commands.signOutHost) co_await m_commands.signOutHost(stop);
    // Without an identity command there is no failure, and the sign-out goes on to finishSignOut.
    // On a failure finishSignOut is skipped, though the controller and host steps above have
    // already run.
    const auto failure = m_commands.signOutIdentity ? m_commands.signOutIdentity() : std::nullopt;
    if (failure) {
        if (m_commands.showSignOutError) m_commands.showSignOutError(*failure);
        co_return;
    }
    if (m_commands.finishSignOut) m_commands.finishSignOut();
}

void DashboardHeader::openSettingsMenu(QPointF globalPosition) {
    auto *menu = new QMenu;
    // popup returns while the menu is still open, so the menu lives on the heap and is deleted
    // when it closes.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillSettingsMenu(*menu);
    menu->popup(globalPosition.toPoint());
}

namespace {

// An item that runs `action`, disabled when there is none.
QAction *addItem(QMenu &menu, const QString &text, std::function<void()> action) {
    auto *item = menu.addAction(text);
    item->setEnabled(static_cast<bool>(action));
    // The menu is the connection's context, so the connection ends with it. The inner lambda drops
    // the checked argument that triggered passes.
    if (action) QObject::connect(item, &QAction::triggered, &menu, [action] { action(); });
    return item;
}

}  // namespace

void DashboardHeader::addPermissionItems(QMenu &menu) {
    auto *permissions = menu.addMenu(QStringLiteral("Permissions"));
    const auto &readiness = m_state.readiness.value();
    const auto granted = [](protocol::PermissionState state) { return state == protocol::PermissionState::granted; };
    // Joins the steps into one action that awaits them in order. A single empty step makes the
    // whole action empty, which addItem turns into a disabled item: without refreshLocalState,
    // "Grant Screen Recording" is disabled even when requestScreenCapture is set.
    const auto start = [this](std::vector<Operation> steps) -> std::function<void()> {
        for (const auto &step : steps)
            if (!step) return {};
        return [this, steps] {
            m_tasks.spawn([steps](std::stop_token stop) -> QCoro::Task<> {
                for (const auto &step : steps) co_await step(stop);
            });
        };
    };
    const struct {
        QString name;
        bool granted;
        QString request;
        std::function<void()> action;
    } rows[] = {
        {QStringLiteral("Screen Recording"), granted(readiness.screenCapture), QStringLiteral("Grant Screen Recording"),
         start({m_commands.requestScreenCapture, m_commands.refreshLocalState})},
        {QStringLiteral("Accessibility"), granted(readiness.accessibility), QStringLiteral("Grant Accessibility"),
         start({m_commands.requestAccessibility})},
        {QStringLiteral("Remote Control"), granted(m_state.eventPostingPermission.value()),
         QStringLiteral("Request Remote Control"), start({m_commands.requestEventPosting})},
        {QStringLiteral("Start at Login"), granted(readiness.launchAtLogin), QStringLiteral("Grant Start at Login"),
         start({m_commands.enableStartAtLogin})},
    };
    for (const auto &row : rows) {
        // Any state other than granted gets the request item; a granted one becomes a disabled
        // label.
        if (row.granted)
            permissions->addAction(QStringLiteral("%1: Granted").arg(row.name))->setEnabled(false);
        else
            addItem(*permissions, row.request, row.action);
    }
}

void DashboardHeader::fillSettingsMenu(QMenu &menu) {
    menu.addSection(QStringLiteral("Signed in as"));
    const auto email = m_email ? m_email() : std::nullopt;
    if (email && !email->isEmpty()) menu.addAction(*email)->setEnabled(false);
    addItem(menu, QStringLiteral("Log Out"), [this] { logOut(); });

    addPermissionItems(menu);

    menu.addSection(QStringLiteral("Mac Availability"));
    auto *awake = menu.addAction(QStringLiteral("Keep Mac Awake"));
    awake->setCheckable(true);
    const auto status = m_state.keepAwakeStatus.value();
    // Set before toggled is connected below, since otherwise filling the menu for an active state
    // would itself call setKeepMacAwake.
    awake->setChecked(status != host::KeepAwakeStatus::disabled);
    // Another process keeps the Mac awake: shown on, not ours to switch.
    awake->setEnabled(status != host::KeepAwakeStatus::external && m_commands.setKeepMacAwake);
    if (m_commands.setKeepMacAwake)
        QObject::connect(awake, &QAction::toggled, &menu, [set = m_commands.setKeepMacAwake](bool on) { set(on); });

    menu.addSection(QStringLiteral("Activity"));
    addItem(menu, QStringLiteral("Remote Log"), m_commands.showRemoteLog);

    // Without openUrl the legal items are left out, not shown disabled.
    if (m_commands.openUrl) accountviews::addAccountLegalItems(menu, m_commands.openUrl);

    menu.addSeparator();
    addItem(menu, QStringLiteral("Delete Account"), m_commands.deleteAccount);

    menu.addSection(QStringLiteral("Network"));
    menu.addAction(networkSupportText())->setEnabled(false);

    menu.addSeparator();
    // QMenu collapses neighbouring separators by default, so without an update item the two around
    // it show as one.
    if (m_commands.addUpdateItem) m_commands.addUpdateItem(menu);
    menu.addSeparator();
    auto *quit = addItem(menu, QStringLiteral("Quit Tolvan Remote"), m_commands.quit);
    quit->setShortcut(QKeySequence::Quit);
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

}  // namespace tolvan::dashboard

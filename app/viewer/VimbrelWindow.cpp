#include "viewer/VimbrelWindow.h"

#include "accountviews/AccountMenuItems.h"
#include "controller/ConnectedDuration.h"
#include "controller/RemoteSessionModel.h"
#include "viewer/VideoSurface.h"
#include "viewer/ViewerInputSession.h"

#include <QActionGroup>
#include <QMenu>

namespace tolvan::viewer {

using Kind = protocol::HostConnectionState::Kind;

const controller::RemoteSessionState &RemoteWindowSession::state() const { return m_model.state(); }
void RemoteWindowSession::setAppInBackground(bool inBackground) { m_model.setAppInBackground(inBackground); }
void RemoteWindowSession::selectDisplay(std::uint32_t displayID) { m_model.selectDisplay(displayID); }
bool RemoteWindowSession::sendSystemAction(protocol::RemoteSystemAction action) {
    return m_model.sendSystemAction(action);
}
void RemoteWindowSession::refreshVideoView() { m_model.refreshVideoView(); }
QCoro::Task<> RemoteWindowSession::disconnect() { return m_model.disconnect(); }

VimbrelWindow::VimbrelWindow(WindowSession &session, WindowAccount account, async::Clock &clock,
                             std::shared_ptr<ViewerInputSession> input, Commands commands, QObject *parent)
    : QObject(parent),
      m_session(session),
      m_account(account),
      m_clock(clock),
      m_input(std::move(input)),
      m_commands(std::move(commands)),
      m_hadRemoteScreen(hasRemoteScreen()) {
    m_modelsRefresh.follow(session.state().changed);
    m_modelsRefresh.follow(account.userID);
    m_modelsRefresh.follow(account.email);
    followClock();
}

VimbrelWindow::~VimbrelWindow() = default;

void VimbrelWindow::refresh() {
    // The bars come back for the next session once the remote screen goes.
    const bool hasScreen = hasRemoteScreen();
    if (m_hadRemoteScreen && !hasScreen) m_menuBarHidden = false;
    m_hadRemoteScreen = hasScreen;
    followClock();
    emit changed();
}

VimbrelWindow::Screen VimbrelWindow::screen() const {
    if (!m_account.userID.value()) return Screen::SignIn;
    if (!m_session.state().hasResolvedClientIdentity.value()) return Screen::Loading;
    return hasRemoteScreen() ? Screen::Session : Screen::Picker;
}

bool VimbrelWindow::recovering() const {
    if (!m_account.userID.value() || !m_session.state().hasResolvedClientIdentity.value()) return false;
    const Kind kind = m_session.state().connectionState.value().kind();
    return kind == Kind::connecting || kind == Kind::reconnecting;
}

QString VimbrelWindow::statusText() const {
    const auto &state = m_session.state();
    return state.clipboardNotice.value().value_or(state.statusMessage.value());
}

QString VimbrelWindow::surfaceIdentity() const {
    return QString::fromStdString(m_session.state().videoViewRefreshID.value().toString());
}

void VimbrelWindow::setMenuBarHidden(bool hidden) {
    if (hidden == m_menuBarHidden) return;
    m_menuBarHidden = hidden;
    emit changed();
}

void VimbrelWindow::missionControl() {
    // A request that cannot be sent is dropped without a message.
    (void)m_session.sendSystemAction(protocol::RemoteSystemAction::missionControl);
}

void VimbrelWindow::disconnect() {
    m_tasks.spawn([this](std::stop_token) { return m_session.disconnect(); });
}

void VimbrelWindow::logOut() {
    if (m_commands.logOut) m_commands.logOut();
}

void VimbrelWindow::attachSurface(VideoSurface *surface) {
    if (!surface) return;
    surface->follow(m_session.state());
    surface->setCapsLockState(m_commands.capsLockState);
    surface->setInputSession(m_input);
}

void VimbrelWindow::contentShown(bool shown) {
    if (shown) {
        m_session.setAppInBackground(false);
        return;
    }
    closeDisplayMenu();  // a menu of a window no longer shown

    // Hiding the window outside a session leaves the session's background state alone.
    const Kind kind = m_session.state().connectionState.value().kind();
    if (hasRemoteScreen() || kind == Kind::connected || kind == Kind::connecting || kind == Kind::reconnecting)
        m_session.setAppInBackground(true);
}

void VimbrelWindow::windowClosed() {
    const Kind kind = m_session.state().connectionState.value().kind();
    if (hasRemoteScreen() || (kind != Kind::offline && kind != Kind::disconnected)) disconnect();
}

void VimbrelWindow::windowMinimised(const QString &title, bool minimised) {
    if (title != QStringLiteral("Tolvan Remote")) return;
    m_session.setAppInBackground(minimised);
}

void VimbrelWindow::fillAccountMenu(QMenu &menu) {
    if (const auto email = m_account.email.value(); email && !email->isEmpty()) {
        menu.addSection(QStringLiteral("Signed in as"));
        menu.addAction(*email)->setEnabled(false);
    }
    accountviews::addAccountMenuItems(menu, m_commands.deleteAccount);
    auto *logOut = menu.addAction(QStringLiteral("Log Out"));
    QObject::connect(logOut, &QAction::triggered, this, [this] { this->logOut(); });
    menu.addSeparator();
    accountviews::addAccountVersionItem(menu);
}

void VimbrelWindow::fillDisplayMenu(QMenu &menu) {
    const auto &state = m_session.state();
    const auto &displays = state.availableDisplays.value();
    // The items are changed in place, and the menu is never emptied on the way: an open menu
    // left without items loses its window, and with it the grab through which Escape and a click
    // outside close it.
    auto *group = menu.findChild<QActionGroup *>();
    if (!group) group = new QActionGroup(&menu);
    const auto items = menu.actions();
    for (qsizetype i = 0; i < qsizetype(displays.size()); ++i) {
        QAction *item = i < items.size() ? items[i] : nullptr;
        if (!item) {
            item = menu.addAction(QString());
            item->setCheckable(true);
            group->addAction(item);
            QObject::connect(item, &QAction::triggered, this,
                             [this, item] { m_session.selectDisplay(item->data().toUInt()); });
        }
        const auto &display = displays[std::size_t(i)];
        item->setText(QString::fromStdString(display.name));
        item->setData(QVariant::fromValue(display.displayID));
        item->setChecked(state.activeDisplayID.value() == display.displayID);
    }
    for (qsizetype i = qsizetype(displays.size()); i < items.size(); ++i) {
        menu.removeAction(items[i]);
        delete items[i];
    }
}

void VimbrelWindow::openDisplayMenu(QPointF globalPosition) {
    closeDisplayMenu();
    auto *menu = new QMenu;
    menu->setAttribute(Qt::WA_DeleteOnClose);
    fillDisplayMenu(*menu);
    QObject::connect(this, &VimbrelWindow::changed, menu, [this, menu] {
        // With no display left there is nothing to choose.
        if (m_session.state().availableDisplays.value().empty()) menu->close();
        else fillDisplayMenu(*menu);
    });
    m_displayMenu = menu;
    menu->popup(globalPosition.toPoint());
}

void VimbrelWindow::closeDisplayMenu() {
    if (m_displayMenu) m_displayMenu->close();
}

void VimbrelWindow::followClock() {
    const bool wanted = showsClock();
    if (wanted == m_clockRunning) return;
    m_clockRunning = wanted;
    m_clockTask.cancel();
    if (wanted) m_clockTask.spawn([this](std::stop_token stop) { return runClock(std::move(stop)); });
}

QCoro::Task<> VimbrelWindow::runClock(std::stop_token stop) {
    // Redrawn once a second from now, each time at the clock's present time.
    while (!stop.stop_requested()) {
        m_clockText = QStringLiteral("Remote time ") +
                      controller::connectedDurationText(m_session.state().connectedAt.value(), m_clock.wallTime());
        emit clockChanged();
        co_await m_clock.sleepFor(stop, std::chrono::seconds(1));
    }
}

}  // namespace tolvan::viewer

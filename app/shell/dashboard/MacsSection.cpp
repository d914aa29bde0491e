#include "shell/dashboard/MacsSection.h"

#include "async/Cancelled.h"
#include "shell/dashboard/DashboardRules.h"
#include "viewkit/theme/BrandTheme.h"

#include <QPointer>

#include <algorithm>

namespace tolvan::dashboard {

using Kind = protocol::HostConnectionState::Kind;

MacLists macLists(const std::vector<protocol::PairedMac> &pairedMacs, const std::optional<protocol::Uuid> &localHost,
                  const controller::HostAvailability &availability) {
    MacLists lists;
    std::vector<protocol::Uuid> pairedIDs;
    for (const auto &mac : pairedMacs) {
        if (localHost && mac.hostDeviceId == *localHost) continue;
        pairedIDs.push_back(mac.hostDeviceId);
        (mac.isOnline ? lists.onlinePaired : lists.offlinePaired).push_back(mac);
    }
    const auto unpaired = [&](const std::vector<protocol::OnlineHost> &hosts) {
        std::vector<protocol::OnlineHost> out;
        for (const auto &host : hosts) {
            if (localHost && host.hostDeviceId == *localHost) continue;
            if (std::ranges::find(pairedIDs, host.hostDeviceId) != pairedIDs.end()) continue;
            out.push_back(host);
        }
        return out;
    };
    lists.onlineUnpaired = unpaired(availability.online);
    lists.offlineUnpaired = unpaired(availability.offline);
    return lists;
}

namespace {

QString labelOf(const std::string &name, bool online) {
    return QString::fromStdString(name) + (online ? QStringLiteral(", Online") : QStringLiteral(", Offline"));
}

RowControl pairControl(const protocol::PairedMac &mac) {
    if (mac.state == "incoming") return RowControl::acceptPair;
    if (mac.state == "accepted") return RowControl::removePair;
    return RowControl::waiting;
}

QString onlineText(bool online) { return online ? QStringLiteral("Online") : QStringLiteral("Offline"); }

MacRow pairedRow(const protocol::PairedMac &mac, bool online, bool openEnabled) {
    return {QString::fromStdString(mac.id.toString()),
            mac.onlineHost(),
            mac,
            online,
            openEnabled,
            labelOf(mac.displayName, online),
            pairControl(mac),
            onlineText(online)};
}

const std::vector<QByteArray> kRowRoles{"name",           "online",       "dotColour",   "dotLabel",
                                        "openEnabled",    "accessibleName", "showsChevron", "showsAccept",
                                        "showsRemove",    "showsWaiting"};

}  // namespace

QColor MacRow::dotColour() const {
    return online ? viewkit::theme::BrandTheme::brandGold() : viewkit::theme::BrandTheme::offlineDot();
}

std::vector<MacRow> onlineRows(const MacLists &lists, bool isOpeningRemote,
                               const protocol::HostConnectionState &connection, const HostStatusText &status) {
    const bool canOpen = !isOpeningRemote && connection.kind() != Kind::connecting;
    std::vector<MacRow> rows;
    for (const auto &host : lists.onlineUnpaired)
        rows.push_back({QString::fromStdString(host.hostDeviceId.toString()), host, std::nullopt, true, canOpen,
                        labelOf(host.displayName, true), RowControl::chevron, status(host.hostDeviceId)});
    for (const auto &mac : lists.onlinePaired)
        rows.push_back(pairedRow(mac, mac.isOnline, canOpen && mac.isOnline && mac.state == "accepted"));
    return rows;
}

std::vector<MacRow> offlineRows(const MacLists &lists) {
    std::vector<MacRow> rows;
    for (const auto &host : lists.offlineUnpaired)
        rows.push_back({QString::fromStdString(host.hostDeviceId.toString()), host, std::nullopt, false, false,
                        labelOf(host.displayName, false), RowControl::none, onlineText(false)});
    for (const auto &mac : lists.offlinePaired) rows.push_back(pairedRow(mac, false, false));
    return rows;
}

bool sessionAlive(const controller::RemoteSessionState &state) {
    if (state.remoteVideoTrack.value()) return true;
    const auto kind = state.connectionState.value().kind();
    return kind == Kind::connected || kind == Kind::connecting || kind == Kind::reconnecting;
}

MacsSection::MacsSection(const host::HostAppState &host, DashboardSession &session, Actions actions, QObject *parent)
    : QObject(parent),
      m_host(host),
      m_session(session),
      m_actions(std::move(actions)),
      m_onlineRowList(kRowRoles),
      m_offlineRowList(kRowRoles) {
    update();
    m_refresh.follow(m_host.changed);
    m_refresh.follow(m_session.state().changed);
}

void MacsSection::update() {
    const auto &state = m_session.state();
    m_lists = macLists(m_host.pairedMacs.value(), m_host.localHostDeviceID.value(), state.hostAvailability.value());
    m_onlineRows = onlineRows(m_lists, m_isOpeningRemote, state.connectionState.value(),
                              [this](const protocol::Uuid &id) { return m_session.hostStatusText(id); });
    m_offlineRows = offlineRows(m_lists);
    // The online list opens when the first Mac comes online and closes when none is; the user's
    // own toggling holds until the next such change.
    const bool noOnlineMacs = m_lists.onlineCount() == 0;
    if (m_noOnlineMacs != noOnlineMacs) {
        m_noOnlineMacs = noOnlineMacs;
        m_onlineExpanded = !noOnlineMacs;
    }
    m_onlineRowList.setRows(listRows(m_onlineRows));
    m_offlineRowList.setRows(listRows(m_offlineRows));
    m_announcer.announce();
}

QString MacsSection::onlineTitle() const {
    return QStringLiteral("Online Macs (%1)").arg(m_lists.onlineCount());
}
QString MacsSection::offlineTitle() const {
    return QStringLiteral("Offline Macs (%1)").arg(m_lists.offlineCount());
}

bool MacsSection::pairMacEnabled() const {
    return m_host.pairCode.value().has_value() && !m_host.isUpdatingPair.value();
}

void MacsSection::setEnteredPairCode(const QString &code) {
    if (code == m_enteredPairCode) return;
    m_enteredPairCode = code;
    m_announcer.announce();
}

void MacsSection::toggleOnline() {
    m_onlineExpanded = !m_onlineExpanded;
    m_announcer.announce();
}

void MacsSection::toggleOffline() {
    m_offlineExpanded = !m_offlineExpanded;
    m_announcer.announce();
}

void MacsSection::pairMac() {
    if (!pairMacEnabled()) return;
    if (m_actions.clearPairingError) m_actions.clearPairingError();
    m_showsAddMac = !m_showsAddMac;
    m_announcer.announce();
}

void MacsSection::cancelPairing() {
    m_showsAddMac = false;
    if (m_actions.clearPairingError) m_actions.clearPairingError();
    m_announcer.announce();
}

void MacsSection::submitPairCode() {
    // The code goes as it is checked here: without the blanks around it. It is never logged.
    const QString code = m_enteredPairCode.trimmed();
    if (m_host.isUpdatingPair.value() || code.isEmpty() || !m_actions.updatePairing) return;
    m_tasks.spawn([self = QPointer(this), code](std::stop_token stop) -> QCoro::Task<> {
        const bool paired = co_await self->m_actions.updatePairing(stop, code, std::nullopt, false);
        if (!self || !paired) co_return;
        self->m_enteredPairCode.clear();
        self->m_showsAddMac = false;
        self->m_onlineExpanded = true;
        emit self->changed();
        co_await self->m_session.refreshHosts(false);
    });
}

const MacRow *MacsSection::findRow(const QString &key) const {
    for (const auto *rows : {&m_onlineRows, &m_offlineRows})
        for (const auto &row : *rows)
            if (row.key == key) return &row;
    return nullptr;
}

void MacsSection::updatePair(const QString &key, bool remove) {
    const auto *row = findRow(key);
    if (!row || !row->pairing || !m_actions.updatePairing) return;
    // The session outlives the section; the section may go while this runs.
    m_tasks.spawn([this, mac = *row->pairing, remove](std::stop_token stop) -> QCoro::Task<> {
        DashboardSession &session = m_session;
        if (!co_await m_actions.updatePairing(stop, std::nullopt, mac, remove)) co_return;
        if (remove && session.state().selectedHostID.value() == mac.hostDeviceId) co_await session.disconnect();
        co_await session.refreshHosts(false);
    });
}

void MacsSection::openRemote(const QString &key) {
    const auto *row = findRow(key);
    if (m_isOpeningRemote || !row || !row->openEnabled) return;
    const auto host = row->host;
    if (m_actions.openRemoteWindow) m_actions.openRemoteWindow();
    const auto &state = m_session.state();
    if (state.selectedHostID.value() == host.hostDeviceId && sessionAlive(state)) {
        m_session.refreshVideoView();
        return;
    }
    m_isOpeningRemote = true;
    update();
    m_tasks.spawn([this, host](std::stop_token stop) { return open(stop, QPointer(this), m_session, host); });
}

QCoro::Task<> MacsSection::open(std::stop_token stop, QPointer<MacsSection> self, DashboardSession &session,
                                protocol::OnlineHost host) {
    const auto done = [self] {
        if (!self) return;
        self->m_isOpeningRemote = false;
        self->update();
    };
    try {
        co_await session.disconnect();
        if (stop.stop_requested()) throw async::Cancelled();
        co_await session.refreshHosts(false);
        if (stop.stop_requested()) throw async::Cancelled();
        session.selectHost(host.hostDeviceId);
        // Only to the Mac that was clicked: when it is no longer listed online, the selection
        // stays where it was and nothing connects.
        if (session.state().selectedHostID.value() == host.hostDeviceId) session.connect();
    } catch (...) {
        done();
        throw;
    }
    done();
}

std::vector<viewkit::KeyedListModel::Row> MacsSection::listRows(const std::vector<MacRow> &rows) {
    std::vector<viewkit::KeyedListModel::Row> list;
    for (const auto &row : rows)
        list.push_back(
            {row.key,
             {QString::fromStdString(row.host.displayName), row.online, row.dotColour(), row.dotText, row.openEnabled,
              row.accessibilityLabel, row.control == RowControl::chevron, row.control == RowControl::acceptPair,
              row.control == RowControl::removePair, row.control == RowControl::waiting}});
    return list;
}

}  // namespace tolvan::dashboard

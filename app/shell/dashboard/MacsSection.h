#pragma once
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "controller/HostAvailability.h"
#include "controller/RemoteSessionState.h"
#include "core/HostConnectionState.h"
#include "core/OnlineHost.h"
#include "core/PairedMac.h"
#include "host/HostAppState.h"
#include "shell/dashboard/DashboardRules.h"
#include "shell/dashboard/DashboardSession.h"
#include "viewkit/ChangeAnnouncer.h"
#include "viewkit/KeyedListModel.h"
#include "viewkit/NextTurnRefresh.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

namespace tolvan::dashboard {

// The account's other Macs, merged from this host's pairings and the controller side's host
// lists: every Mac once (a paired one as its pairing), never this Mac.
struct MacLists {
    std::vector<protocol::OnlineHost> onlineUnpaired;
    std::vector<protocol::OnlineHost> offlineUnpaired;
    std::vector<protocol::PairedMac> onlinePaired;
    std::vector<protocol::PairedMac> offlinePaired;
    std::size_t onlineCount() const { return onlineUnpaired.size() + onlinePaired.size(); }
    std::size_t offlineCount() const { return offlineUnpaired.size() + offlinePaired.size(); }
};
MacLists macLists(const std::vector<protocol::PairedMac> &pairedMacs, const std::optional<protocol::Uuid> &localHost,
                  const controller::HostAvailability &availability);

// What follows a row's open button.
enum class RowControl { none, chevron, acceptPair, removePair, waiting };

struct MacRow {
    QString key;                // the pairing's id for a paired Mac, else the host's id
    protocol::OnlineHost host;  // the session opens to it
    std::optional<protocol::PairedMac> pairing;
    bool online = false;  // the dot
    bool openEnabled = false;
    QString accessibilityLabel;
    RowControl control = RowControl::none;
    QString dotText;  // the dot's tool tip and accessible name
    QColor dotColour() const;  // the brand's gold when online, else grey
};
// A listed host's status as the host picker words it.
using HostStatusText = std::function<QString(const protocol::Uuid &)>;
// The online list's rows (unpaired hosts, then pairings) while nothing is being opened and the
// session is in `connection`, an unpaired host's dot saying its `status`, a pairing's "Online";
// the offline list's rows, which never open, their dots saying "Offline".
std::vector<MacRow> onlineRows(const MacLists &lists, bool isOpeningRemote,
                               const protocol::HostConnectionState &connection, const HostStatusText &status);
std::vector<MacRow> offlineRows(const MacLists &lists);
// A session to the selected host is alive: its video track is there, or it is connected,
// connecting or reconnecting.
bool sessionAlive(const controller::RemoteSessionState &state);

// The presenter of the dashboard's Macs section: the online and offline lists with their counts
// and expansion (the online list opens by itself when the first Mac comes online and closes when
// none is), the pair-code form, accepting and removing pairings, and opening a session to a Mac
// from its row. Its tasks belong to it, not to the view. Main thread only.
class MacsSection : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(QString onlineTitle READ onlineTitle NOTIFY changed)
    Q_PROPERTY(QString offlineTitle READ offlineTitle NOTIFY changed)
    Q_PROPERTY(bool showsOfflineSection READ showsOfflineSection NOTIFY changed)
    Q_PROPERTY(bool onlineExpanded READ onlineExpanded NOTIFY changed)
    Q_PROPERTY(QString onlineChevron READ onlineChevron NOTIFY changed)
    Q_PROPERTY(QString onlineToggleState READ onlineToggleState NOTIFY changed)
    Q_PROPERTY(bool offlineExpanded READ offlineExpanded NOTIFY changed)
    Q_PROPERTY(QString offlineChevron READ offlineChevron NOTIFY changed)
    Q_PROPERTY(bool showsOfflineRows READ showsOfflineRows NOTIFY changed)
    // Roles of both lists: id (the row's key), name, online, dotColour, dotLabel (the dot's tool
    // tip and accessible name), openEnabled,
    // accessibleName, showsChevron, showsAccept, showsRemove, showsWaiting.
    Q_PROPERTY(QAbstractListModel *onlineRows READ onlineRowList CONSTANT)
    Q_PROPERTY(QAbstractListModel *offlineRows READ offlineRowList CONSTANT)
    Q_PROPERTY(bool pairMacEnabled READ pairMacEnabled NOTIFY changed)
    Q_PROPERTY(bool showsAddMac READ showsAddMac NOTIFY changed)
    Q_PROPERTY(QString enteredPairCode READ enteredPairCode WRITE setEnteredPairCode NOTIFY changed)
    Q_PROPERTY(bool addEnabled READ addEnabled NOTIFY changed)
    Q_PROPERTY(QString pairingError READ pairingError NOTIFY changed)
    Q_PROPERTY(bool showsPairingError READ showsPairingError NOTIFY changed)
    Q_PROPERTY(bool isOpeningRemote READ isOpeningRemote NOTIFY changed)
public:
    struct Actions {
        // The host's pairing action: a request by code, or the acceptance or removal of a
        // pairing; true when it succeeded.
        std::function<QCoro::Task<bool>(std::stop_token, std::optional<QString>, std::optional<protocol::PairedMac>,
                                        bool)>
            updatePairing{};
        std::function<void()> clearPairingError{};
        std::function<void()> openRemoteWindow{};  // brings the controller window forward
    };

    // `host` and `session` must outlive this.
    MacsSection(const host::HostAppState &host, DashboardSession &session, Actions actions, QObject *parent = nullptr);

    const MacLists &lists() const { return m_lists; }
    const std::vector<MacRow> &online() const { return m_onlineRows; }
    const std::vector<MacRow> &offline() const { return m_offlineRows; }

    QString onlineTitle() const;
    QString offlineTitle() const;
    bool showsOfflineSection() const { return m_lists.offlineCount() > 0; }
    bool onlineExpanded() const { return m_onlineExpanded; }
    QString onlineChevron() const { return chevron(m_onlineExpanded); }
    // The online toggle's accessibility value.
    QString onlineToggleState() const {
        return m_onlineExpanded ? QStringLiteral("Expanded") : QStringLiteral("Collapsed");
    }
    bool offlineExpanded() const { return m_offlineExpanded; }
    QString offlineChevron() const { return chevron(m_offlineExpanded); }
    bool showsOfflineRows() const { return showsOfflineSection() && m_offlineExpanded; }
    QAbstractListModel *onlineRowList() { return &m_onlineRowList; }
    QAbstractListModel *offlineRowList() { return &m_offlineRowList; }
    bool pairMacEnabled() const;
    bool showsAddMac() const { return m_showsAddMac; }
    QString enteredPairCode() const { return m_enteredPairCode; }
    void setEnteredPairCode(const QString &code);
    bool addEnabled() const { return !m_enteredPairCode.trimmed().isEmpty(); }
    QString pairingError() const { return m_host.pairingError.value().value_or(QString()); }
    bool showsPairingError() const { return m_host.pairingError.value().has_value(); }
    bool isOpeningRemote() const { return m_isOpeningRemote; }

    Q_INVOKABLE void toggleOnline();
    Q_INVOKABLE void toggleOffline();
    // "Pair Mac": clears the pairing error and opens or closes the form.
    Q_INVOKABLE void pairMac();
    // "Cancel": closes the form and clears the error; the field keeps its text.
    Q_INVOKABLE void cancelPairing();
    // "Add" and Return: sends the entered code, trimmed.
    Q_INVOKABLE void submitPairCode();
    // A row's "Accept Pair" or "Remove", by the row's key.
    Q_INVOKABLE void updatePair(const QString &key, bool remove);
    // A row's open button, by the row's key: brings the controller window forward and opens a
    // session to that Mac, or only refreshes the picture when one to it is alive.
    Q_INVOKABLE void openRemote(const QString &key);

signals:
    void changed();

private:
    void update();
    static std::vector<viewkit::KeyedListModel::Row> listRows(const std::vector<MacRow> &rows);
    const MacRow *findRow(const QString &key) const;
    static QCoro::Task<> open(std::stop_token stop, QPointer<MacsSection> self, DashboardSession &session,
                              protocol::OnlineHost host);

    const host::HostAppState &m_host;
    DashboardSession &m_session;
    Actions m_actions;
    MacLists m_lists;
    std::vector<MacRow> m_onlineRows;
    std::vector<MacRow> m_offlineRows;
    viewkit::KeyedListModel m_onlineRowList;
    viewkit::KeyedListModel m_offlineRowList;
    std::optional<bool> m_noOnlineMacs;  // none until the first update
    bool m_onlineExpanded = false;
    bool m_offlineExpanded = true;
    bool m_showsAddMac = false;
    QString m_enteredPairCode;
    bool m_isOpeningRemote = false;
    viewkit::ChangeAnnouncer m_announcer{*this, QMetaMethod::fromSignal(&MacsSection::changed)};
    viewkit::NextTurnRefresh m_refresh{*this, [this] { update(); }};
    async::TaskScope m_tasks;  // last: destroyed first
};

}  // namespace tolvan::dashboard

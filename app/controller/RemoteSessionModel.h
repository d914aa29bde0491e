#pragma once
#include "account/CredentialStore.h"
#include "account/RemoteAccountInventory.h"
#include "async/Observable.h"
#include "controller/AvailabilityRefreshLoop.h"
#include "controller/ClipboardExchange.h"
#include "controller/ConnectionLoop.h"
#include "controller/InboundMessages.h"
#include "controller/ModelLifetime.h"
#include "controller/RemoteSessionPlatform.h"
#include "controller/RemoteSessionSeams.h"
#include "controller/RemoteSessionState.h"
#include "controller/RoomEvents.h"
#include "controller/SessionContext.h"
#include "controller/SessionLifecycle.h"
#include "controller/SessionMessenger.h"
#include "controller/SessionRoom.h"
#include "controller/SessionTeardown.h"
#include "core/RemoteClipboardCommand.h"
#include "core/RemoteInputEvent.h"
#include "core/RemoteSystemAction.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace tolvan::controller {

// The controller half of the application: the signed-in user's hosts, the connection to the
// chosen one with its supervision and recovery, the received screen and the messages of the
// session. One instance for the whole run, made by the composition root after the account
// model and handed to the dashboard, the viewer, the host picker and the recovery overlay.
//
// The model is the state (state(): observable properties for the views, and the parts' shared
// state) and the owner of the parts that work on it, one per concern: the lifecycle, the
// connection loop, the outbound messages, the clipboard, the inbound messages, the teardown,
// the views' availability refresh loop, and the media, attempt and directory parts made through
// RemoteSessionSeams. It is the
// delegate of its rooms. Main thread only; its tasks hold it weakly.
class RemoteSessionModel final : private RoomEvents {
public:
    RemoteSessionModel(RemoteSessionPlatform platform, RemoteSessionSeams seams);
    // Cancels the connection loop, the attempt, its time limit and the directory retry, then
    // releases everything; tasks that wake later find the model gone.
    ~RemoteSessionModel() override;
    RemoteSessionModel(const RemoteSessionModel &) = delete;
    RemoteSessionModel &operator=(const RemoteSessionModel &) = delete;

    // Everything the model knows; views read the observable properties and observe `changed`.
    const RemoteSessionState &state() const { return m_state; }

    // Written by the application shell from the host side before start(); a new excludedHostID
    // leaves the host lists at once (every assignment).
    void setMacHostCredential(std::optional<std::string> credential);
    void setExcludedHostID(std::optional<protocol::Uuid> hostID);
    // Bound by the dashboard and the host picker.
    void setSelectedHostID(std::optional<protocol::Uuid> hostID);

    // The lifecycle.
    QCoro::Task<> start(std::string userID) { return m_lifecycle.start(std::move(userID)); }
    QCoro::Task<> resetForSignOut() { return m_lifecycle.resetForSignOut(); }
    QCoro::Task<> disconnect() { return m_lifecycle.disconnect(); }
    void setAppInBackground(bool inBackground) { m_lifecycle.setAppInBackground(inBackground); }
    void refreshVideoView() { m_lifecycle.refreshVideoView(); }

    // The host lists. A directory refresh asked while isRefreshingHosts is set returns at once.
    QCoro::Task<> refreshHosts(bool force) { return m_directory->refreshHosts(force); }
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) {
        return m_directory->refreshAvailability(std::move(userID), reloadPairs);
    }
    // The periodic availability refresh of a view that shows the host lists, for as long as the
    // returned hold lives.
    [[nodiscard]] async::Subscription holdAvailabilityRefresh(AvailabilityHold kind) {
        return m_availabilityLoop.hold(kind);
    }
    void selectHost(const protocol::Uuid &hostID);
    bool canConnect() const;
    QString hostStatusText(const protocol::Uuid &hostID) const;
    void recheckBusyHost() { m_directory->recheckBusyHost(); }

    // The connection.
    void connect() { m_loop.connect(); }

    // The session's messages.
    void sendInput(const protocol::RemoteInputEvent &event, bool reliable) { m_messenger.sendInput(event, reliable); }
    void selectDisplay(std::uint32_t displayID) { m_messenger.selectDisplay(displayID); }
    bool sendSystemAction(protocol::RemoteSystemAction action) { return m_messenger.sendSystemAction(action); }
    void pasteLocalClipboard() { m_clipboard.pasteLocalClipboard(); }
    void sendClipboardCommand(const protocol::RemoteClipboardCommand &command, const QString &notice) {
        m_clipboard.sendClipboardCommand(command, notice);
    }
    // The host display being shown, from the host's display catalog.
    std::optional<protocol::RemoteDisplay> activeDisplay() const;
    // The session clock at `at`: "00:00" before the first confirmed frame.
    QString connectedDurationText(std::chrono::system_clock::time_point at) const;

private:
    void roomMessage(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                     const InboundMessage &message) override;
    void trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant,
                         const room::RemoteTrackPublication &publication) override;
    void participantConnected(const std::shared_ptr<room::Room> &room,
                              const room::RoomParticipant &participant) override;
    void participantDisconnected(const std::shared_ptr<room::Room> &room,
                                 const room::RoomParticipant &participant) override;
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override;
    void reconnectStarted(const std::shared_ptr<room::Room> &room) override;
    void reconnectCompleted(const std::shared_ptr<room::Room> &room) override;

    RemoteSessionPlatform m_platform;
    ModelLifetime m_lifetime;
    RemoteSessionState m_state;
    const account::CredentialStore m_credentialStore;
    const account::RemoteAccountInventory m_accountInventory;
    SessionRoom m_room;
    SessionContext m_context;
    SessionMessenger m_messenger;
    ClipboardExchange m_clipboard;
    InboundMessages m_inbound;
    SessionTeardown m_teardown;
    std::unique_ptr<SessionMedia> m_media;
    std::unique_ptr<ConnectionAttempt> m_attempt;
    ConnectionLoop m_loop;
    std::unique_ptr<HostDirectory> m_directory;
    AvailabilityRefreshLoop m_availabilityLoop;
    SessionLifecycle m_lifecycle;
};

}  // namespace tolvan::controller

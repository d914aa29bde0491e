#pragma once
#include "host/HostOperations.h"
#include "host/HostSession.h"
#include "hostsession/DesktopChanges.h"
#include "hostsession/HostDevices.h"
#include "hostsession/HostMessenger.h"
#include "hostsession/MessageDispatch.h"
#include "hostsession/ScreenPublication.h"
#include "hostsession/ScreenReceipts.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionEnd.h"
#include "hostsession/SessionPlatform.h"
#include "hostsession/SessionPolling.h"
#include "hostsession/SessionState.h"
#include "hostsession/SessionTasks.h"

#include <memory>

namespace tolvan::hostsession {
namespace testing {
struct SessionAccess;
}

// The host's session handling, the model's HostSession. It owns the session's state (state():
// the dashboard and the menu-bar item read it, its parts alone write it) and its devices, and its
// parts, one per concern: the session loop with its claims and connections, the dispatch of the
// controller's messages and the room's events, the screen receipts with their watchdog and
// repair, the displays' inventory and the screen's publication, the messages to the controller,
// the end of a session and the desktop-change listener. The display records, the desktops, the
// display state and the controller's requests are the host's devices' (HostDevices). Made by the
// composition root through HostAppSeams; it keeps the host's operations and asks nothing of them
// before the model's constructor has returned. Main thread only.
class HostSessionHandling final : public host::HostSession {
public:
    // `host` must outlive this; `makeDevices` is called once, now.
    HostSessionHandling(host::HostOperations &host, SessionPlatform platform, SessionDevices devices,
                        const HostDevicesFactory &makeDevices);
    ~HostSessionHandling() override;
    HostSessionHandling(const HostSessionHandling &) = delete;
    HostSessionHandling &operator=(const HostSessionHandling &) = delete;

    // What the session knows; views read the observable properties and observe `changed`.
    const SessionState &state() const { return m_state; }

    void start() override;
    void startPolling(PollRun run) override { m_polling.start(std::move(run)); }
    std::shared_ptr<async::TaskHandle> stopPolling() override { return m_polling.stop(); }
    bool isPolling() const override { return m_state.sessionPollTask != nullptr; }

    std::optional<protocol::Uuid> activeSessionId() const override { return m_state.activeSessionId; }
    const std::vector<host::ConnectedHostDevice> &connectedDevices() const override {
        return m_state.connectedDevices.value();
    }
    bool controllerReceivesScreen() const override {
        return m_state.screenReceiptGate && m_state.screenReceiptGate->receivedAt();
    }
    bool hasDisplayInventory() const override { return !m_state.availableDisplays.value().empty(); }
    QCoro::Task<std::uint32_t> refreshDisplayInventory(std::stop_token stop) override {
        return m_screen.refreshDisplayInventory(std::move(stop));
    }
    QCoro::Task<> refreshScreen(std::stop_token stop) override { return m_screen.refreshScreen(std::move(stop)); }

    QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) override {
        return m_end.endActiveSession(std::move(stop), notifyController);
    }
    void notifyController(protocol::RemoteSystemAction action) override { m_messenger.notifyController(action); }

    host::HostTunnel::MessageHandler directTunnelMessageHandler() override {
        return m_dispatch.directTunnelMessageHandler();
    }
    host::HostTunnel::ScreenStopHandler directScreenStopHandler() override {
        return m_dispatch.directScreenStopHandler();
    }
    host::HostTunnel::ConnectionPreparation directPeerConnectionPreparation() override {
        return m_dispatch.directPeerConnectionPreparation();
    }

    void roomDataReceived(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                          const QByteArray &data, const std::string &topic) override {
        m_dispatch.roomDataReceived(room, sender, data, topic);
    }
    void roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                  const room::RoomParticipant &participant) override {
        m_dispatch.roomParticipantConnected(room, participant);
    }
    void roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                     const room::RoomParticipant &participant) override {
        m_dispatch.roomParticipantDisconnected(room, participant);
    }
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override {
        m_dispatch.roomDisconnected(room, error);
    }
    void roomReconnecting(const std::shared_ptr<room::Room> &room) override { m_dispatch.roomReconnecting(room); }

    // The parts, for the composition root and the tests.
    const SessionParts &parts() const { return m_parts; }
    SessionPolling &polling() { return m_polling; }
    MessageDispatch &dispatch() { return m_dispatch; }
    ScreenReceipts &receipts() { return m_receipts; }
    ScreenPublication &screen() { return m_screen; }
    HostMessenger &messenger() { return m_messenger; }
    DesktopChanges &desktopChanges() { return m_desktopChanges; }
    HostDevices &devices() { return *m_hostDevices; }

private:
    friend struct testing::SessionAccess;

    host::HostOperations &m_host;
    const SessionPlatform m_platform;
    SessionDevices m_devices;
    SessionState m_state;
    HostMessenger m_messenger;
    SessionEnd m_end;
    const SessionParts m_parts;  // refers to m_screen, made below
    std::unique_ptr<HostDevices> m_hostDevices;
    ScreenReceipts m_receipts;  // refers to m_tasks, made last
    ScreenPublication m_screen;
    SessionPolling m_polling;
    MessageDispatch m_dispatch;
    DesktopChanges m_desktopChanges;
    SessionTasks m_tasks;  // last: destroyed first, stops the tasks
};

}  // namespace tolvan::hostsession

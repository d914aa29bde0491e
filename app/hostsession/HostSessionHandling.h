#pragma once
#include "host/HostOperations.h"
#include "host/HostSession.h"
#include "hostsession/HostDevices.h"
#include "hostsession/MessageDispatch.h"
#include "hostsession/ScreenReceipts.h"
#include "hostsession/SessionPolling.h"
#include "hostsession/SessionTasks.h"

#include <memory>

namespace tolvan::hostsession {

// The host's session handling, the model's HostSession: the session loop with its claims and
// connections, the dispatch of the controller's messages and the room's events, the screen
// receipts with their watchdog and repair. The display records, the desktops, the display state
// and the controller's requests are the host's devices' (HostDevices); the display inventory,
// the screen's publication and the end of a session are the model's own operations. Made by the
// composition root through HostAppSeams; it keeps the model reference and calls nothing on it
// before the model's constructor has returned. Main thread only.
class HostSessionHandling final : public host::HostSession {
public:
    // `model` must outlive this; `makeDevices` is called once, now.
    HostSessionHandling(host::HostOperations &model, const HostDevicesFactory &makeDevices);
    ~HostSessionHandling() override;

    QCoro::Task<> pollSessions(std::stop_token stop, PollRun run) override {
        return m_polling.pollSessions(std::move(stop), std::move(run));
    }
    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) override {
        return m_devices->remoteDisplay(display);
    }
    void refreshDesktopInventory(bool retryIfUnavailable) override {
        m_devices->refreshDesktopInventory(retryIfUnavailable);
    }
    QCoro::Task<> publishDisplayState(std::stop_token stop) override {
        return m_devices->publishDisplayState(std::move(stop));
    }
    void startScreenReceiptWatchdog(const protocol::Uuid &sessionID) override {
        m_receipts.startScreenReceiptWatchdog(sessionID);
    }
    QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) override {
        return m_model.endActiveSession(std::move(stop), notifyController);
    }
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
    SessionPolling &polling() { return m_polling; }
    MessageDispatch &dispatch() { return m_dispatch; }
    ScreenReceipts &receipts() { return m_receipts; }
    HostDevices &devices() { return *m_devices; }

private:
    host::HostOperations &m_model;
    std::unique_ptr<HostDevices> m_devices;
    SessionPolling m_polling;
    ScreenReceipts m_receipts;  // refers to m_tasks, made last
    MessageDispatch m_dispatch;
    SessionTasks m_tasks;  // last: destroyed first, stops the tasks
};

}  // namespace tolvan::hostsession

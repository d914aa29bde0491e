#pragma once
#include "host/HostSession.h"

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::host {

// The session handling of the host runtime's tests: records every call in order, as
// "pollSessions" (a poll loop that began), "refreshDisplayInventory", "refreshScreen",
// "endActiveSession(notify)" or "(quiet)", "notify <action>", "tunnel message <label>",
// "prepare tunnel connection", and every room event, as "data <topic> from <identity>",
// "joined <identity>", "left <identity>", "disconnected" or "reconnecting". What the host reads
// of the session is what the test sets in the record, and an end of the session clears it;
// scripted failures; hooks stand in for what the real calls change; a poll loop runs until it is
// stopped. Calls that outlive the fake do no
// harm.
class RecordingHostSession final : public HostSession {
public:
    struct Record {
        std::vector<std::string> calls;
        std::vector<std::shared_ptr<room::Room>> eventRooms;  // the room of each room event
        bool started = false;
        std::shared_ptr<async::TaskHandle> pollTask;  // the running poll loop
        // What the host reads of the session.
        std::optional<protocol::Uuid> activeSessionId;
        std::vector<ConnectedHostDevice> connectedDevices;
        bool controllerReceivesScreen = false;
        bool hasDisplayInventory = false;
        std::uint32_t displayToShare = 1;
        std::optional<std::exception_ptr> displayInventoryFailure;
        std::function<void(bool notifyController)> onEndActiveSession;
    };

    // Stops a poll loop that still runs, so that it ends on the next turn of the loop.
    ~RecordingHostSession() override { stopPolling(); }

    Record &record() { return *m_record; }
    const std::vector<std::string> &calls() const { return m_record->calls; }

    void start() override { m_record->started = true; }
    void startPolling(PollRun run) override;
    std::shared_ptr<async::TaskHandle> stopPolling() override;
    bool isPolling() const override { return m_record->pollTask != nullptr; }
    std::optional<protocol::Uuid> activeSessionId() const override { return m_record->activeSessionId; }
    const std::vector<ConnectedHostDevice> &connectedDevices() const override { return m_record->connectedDevices; }
    bool controllerReceivesScreen() const override { return m_record->controllerReceivesScreen; }
    bool hasDisplayInventory() const override { return m_record->hasDisplayInventory; }
    QCoro::Task<std::uint32_t> refreshDisplayInventory(std::stop_token stop) override;
    QCoro::Task<> refreshScreen(std::stop_token stop) override;
    QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) override;
    void notifyController(protocol::RemoteSystemAction action) override;
    HostTunnel::MessageHandler directTunnelMessageHandler() override;
    HostTunnel::ConnectionPreparation directPeerConnectionPreparation() override;

    void roomDataReceived(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                          const QByteArray &data, const std::string &topic) override;
    void roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                  const room::RoomParticipant &participant) override;
    void roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                     const room::RoomParticipant &participant) override;
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override;
    void roomReconnecting(const std::shared_ptr<room::Room> &room) override;

private:
    void event(const std::shared_ptr<room::Room> &room, std::string what);
    std::shared_ptr<Record> m_record = std::make_shared<Record>();
};

}  // namespace tolvan::host

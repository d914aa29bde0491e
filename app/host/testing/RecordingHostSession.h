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
// "pollSessions", "refreshDesktopInventory(retry)" or "(once)",
// "publishDisplayState", "startScreenReceiptWatchdog", "endActiveSession(notify)" or "(quiet)",
// "tunnel message <label>", "prepare tunnel connection", and every room event, as
// "data <topic> from <identity>", "joined <identity>", "left <identity>", "disconnected" or
// "reconnecting". Scripted failures; hooks stand in for what the real calls change; a poll loop
// runs until it is stopped. Calls that outlive the fake do no harm.
class RecordingHostSession final : public HostSession {
public:
    struct Record {
        std::vector<std::string> calls;
        std::vector<std::shared_ptr<room::Room>> eventRooms;  // the room of each room event
        std::optional<std::exception_ptr> displayStateFailure;
        std::function<void(bool notifyController)> onEndActiveSession;
    };

    Record &record() { return *m_record; }
    const std::vector<std::string> &calls() const { return m_record->calls; }

    QCoro::Task<> pollSessions(std::stop_token stop, PollRun run) override;
    protocol::RemoteDisplay remoteDisplay(const capture::DisplayInfo &display) override;
    void refreshDesktopInventory(bool retryIfUnavailable) override;
    QCoro::Task<> publishDisplayState(std::stop_token stop) override;
    void startScreenReceiptWatchdog(const protocol::Uuid &sessionID) override;
    QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController) override;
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

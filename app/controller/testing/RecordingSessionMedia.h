#pragma once
#include "controller/SessionContext.h"
#include "controller/SessionMedia.h"

#include <string>
#include <vector>

namespace tolvan::controller {

// The media part of the model's tests: records the room events, receipts, liveness passes and
// profile sends that reach it, and changes nothing.
class RecordingSessionMedia final : public SessionMedia {
public:
    struct Receipt {
        std::uint64_t frameNumber;
        std::shared_ptr<room::RemoteVideoTrack> track;
        std::string trackSID;
        std::shared_ptr<room::Room> room;
    };

    explicit RecordingSessionMedia(SessionContext &context) : m_context(context) {}

    void trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant,
                         const room::RemoteTrackPublication &publication) override;
    void participantConnected(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant) override;
    void participantDisconnected(const std::shared_ptr<room::Room> &room,
                                 const room::RoomParticipant &participant) override;
    void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) override;
    void reconnectStarted(const std::shared_ptr<room::Room> &room) override;
    void reconnectCompleted(const std::shared_ptr<room::Room> &room) override;
    void publishScreenReceipt(std::uint64_t frameNumber, std::shared_ptr<room::RemoteVideoTrack> track,
                              std::string trackSID, std::shared_ptr<room::Room> room) override;
    void confirmDirectScreenFrame(std::uint64_t frameCount) override { directConfirmations.push_back(frameCount); }
    void sendDirectLiveness(Uptime now) override { liveness.push_back(now); }
    QCoro::Task<> sendControllerProfile() override;

    // "subscribed", "connected", "departed", "disconnected", "reconnecting", "reconnected", in order.
    std::vector<std::string> events;
    std::vector<Receipt> receipts;
    std::vector<std::uint64_t> directConfirmations;
    std::vector<Uptime> liveness;
    int profiles = 0;

private:
    SessionContext &m_context;
};

}  // namespace tolvan::controller

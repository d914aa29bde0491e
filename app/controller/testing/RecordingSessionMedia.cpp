#include "controller/testing/RecordingSessionMedia.h"

namespace tolvan::controller {

void RecordingSessionMedia::trackSubscribed(const std::shared_ptr<room::Room> &, const room::RoomParticipant &,
                                            const room::RemoteTrackPublication &) {
    events.emplace_back("subscribed");
}

void RecordingSessionMedia::participantConnected(const std::shared_ptr<room::Room> &, const room::RoomParticipant &) {
    events.emplace_back("connected");
}

void RecordingSessionMedia::participantDisconnected(const std::shared_ptr<room::Room> &,
                                                    const room::RoomParticipant &) {
    events.emplace_back("departed");
}

void RecordingSessionMedia::roomDisconnected(const std::shared_ptr<room::Room> &, const room::RoomError &) {
    events.emplace_back("disconnected");
}

void RecordingSessionMedia::reconnectStarted(const std::shared_ptr<room::Room> &) {
    events.emplace_back("reconnecting");
}

void RecordingSessionMedia::reconnectCompleted(const std::shared_ptr<room::Room> &) {
    events.emplace_back("reconnected");
}

void RecordingSessionMedia::publishScreenReceipt(std::uint64_t frameNumber,
                                                 std::shared_ptr<room::RemoteVideoTrack> track, std::string trackSID,
                                                 std::shared_ptr<room::Room> room) {
    receipts.push_back({frameNumber, std::move(track), std::move(trackSID), std::move(room)});
}

QCoro::Task<> RecordingSessionMedia::sendControllerProfile() {
    ++profiles;
    co_return;
}

}  // namespace tolvan::controller

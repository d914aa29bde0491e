#pragma once
#include "controller/Uptime.h"
#include "room/RemoteTrackPublication.h"
#include "room/RoomError.h"
#include "room/RoomParticipant.h"

#include <QCoro/QCoroTask>

#include <cstdint>
#include <memory>
#include <string>

namespace tolvan::room {
class Room;
class RemoteVideoTrack;
}  // namespace tolvan::room

namespace tolvan::controller {

// The media side of a session: the host's screen track, decoded frames and the receipts that
// confirm them, the direct-tunnel liveness message, the controller profile, and the room's
// connection events. Everything is called on the main thread. A room event names the room that
// reported it, which need not be the model's current room any more.
class SessionMedia {
public:
    virtual ~SessionMedia() = default;

    virtual void trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant,
                                 const room::RemoteTrackPublication &publication) = 0;
    virtual void participantConnected(const std::shared_ptr<room::Room> &room,
                                      const room::RoomParticipant &participant) = 0;
    virtual void participantDisconnected(const std::shared_ptr<room::Room> &room,
                                         const room::RoomParticipant &participant) = 0;
    virtual void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) = 0;
    virtual void reconnectStarted(const std::shared_ptr<room::Room> &room) = 0;
    virtual void reconnectCompleted(const std::shared_ptr<room::Room> &room) = 0;

    // Confirms a decoded frame of `track` to the host on "screen.received" through `room`. The
    // supervision calls it in the background with lastReceiptFrameNumber already raised by one.
    virtual void publishScreenReceipt(std::uint64_t frameNumber, std::shared_ptr<room::RemoteVideoTrack> track,
                                      std::string trackSID, std::shared_ptr<room::Room> room) = 0;
    // Confirms decoded frames of the direct tunnel's screen (the count its frame observer
    // reported) to the host over the tunnel.
    virtual void confirmDirectScreenFrame(std::uint64_t frameCount) = 0;
    // One supervision pass over the open direct tunnel: "screen.still-displayed" at most every 3 s,
    // and only while the last decoded frame is younger than that.
    virtual void sendDirectLiveness(Uptime now) = 0;
    // Announces this controller to the host on "controller.profile"; send errors are ignored.
    virtual QCoro::Task<> sendControllerProfile() = 0;
};

}  // namespace tolvan::controller

#pragma once
#include "controller/InboundMessage.h"
#include "room/RemoteTrackPublication.h"
#include "room/RoomError.h"
#include "room/RoomParticipant.h"

#include <memory>

namespace tolvan::room {
class Room;
}

namespace tolvan::controller {

// The events of the session's rooms, delivered on the main thread, each with the room that
// reported it (which may have been replaced meanwhile). Data arrives decoded.
class RoomEvents {
public:
    virtual ~RoomEvents() = default;
    virtual void roomMessage(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                             const InboundMessage &message) = 0;
    virtual void trackSubscribed(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &participant,
                                 const room::RemoteTrackPublication &publication) = 0;
    virtual void participantConnected(const std::shared_ptr<room::Room> &room,
                                      const room::RoomParticipant &participant) = 0;
    virtual void participantDisconnected(const std::shared_ptr<room::Room> &room,
                                         const room::RoomParticipant &participant) = 0;
    virtual void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) = 0;
    virtual void reconnectStarted(const std::shared_ptr<room::Room> &room) = 0;
    virtual void reconnectCompleted(const std::shared_ptr<room::Room> &room) = 0;
};

}  // namespace tolvan::controller

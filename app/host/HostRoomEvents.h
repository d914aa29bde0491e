#pragma once
#include "room/RoomError.h"
#include "room/RoomParticipant.h"

#include <QByteArray>

#include <memory>
#include <string>

namespace tolvan::room {
class Room;
}

namespace tolvan::host {

// The events of the host's media room, delivered on the main thread with the room that reported
// them. Events of a room that was replaced, or that stopped having the model as its delegate,
// are not delivered.
class HostRoomEvents {
public:
    virtual ~HostRoomEvents() = default;
    virtual void roomDataReceived(const std::shared_ptr<room::Room> &room, const room::RoomParticipant &sender,
                                  const QByteArray &data, const std::string &topic) = 0;
    virtual void roomParticipantConnected(const std::shared_ptr<room::Room> &room,
                                          const room::RoomParticipant &participant) = 0;
    virtual void roomParticipantDisconnected(const std::shared_ptr<room::Room> &room,
                                             const room::RoomParticipant &participant) = 0;
    virtual void roomDisconnected(const std::shared_ptr<room::Room> &room, const room::RoomError &error) = 0;
    virtual void roomReconnecting(const std::shared_ptr<room::Room> &room) = 0;
};

}  // namespace tolvan::host

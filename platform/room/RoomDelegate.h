#pragma once
#include "room/RemoteTrackPublication.h"
#include "room/RoomError.h"
#include "room/RoomParticipant.h"

#include <QByteArray>

#include <string>

namespace tolvan::room {

class Room;

// The events of a room. Every call comes on the room's own event thread, never on the main
// thread, one at a time and in the order the server sent them. A delegate does little there:
// it reads what it needs (data is decoded on this thread) and hands the rest to the main thread
// as a queued call. It must not wait for the main thread, which may be waiting in
// Room::setDelegate for the call to end. Every method does nothing unless overridden.
class RoomDelegate {
public:
    virtual ~RoomDelegate() = default;

    // Data that `participant` published to this client. The sender is stamped by the server.
    virtual void roomDidReceiveData(Room &room, const RoomParticipant &participant, const QByteArray &data,
                                    const std::string &topic) {
        (void)room, (void)participant, (void)data, (void)topic;
    }
    virtual void roomParticipantDidConnect(Room &room, const RoomParticipant &participant) {
        (void)room, (void)participant;
    }
    virtual void roomParticipantDidDisconnect(Room &room, const RoomParticipant &participant) {
        (void)room, (void)participant;
    }
    // The room ended without this client asking: refused resume, replacement, removal, the
    // server's end. Not called for disconnect().
    virtual void roomDidDisconnect(Room &room, const RoomError &error) { (void)room, (void)error; }
    // The connection dropped; the client is resuming it. Data cannot be published meanwhile.
    virtual void roomIsReconnecting(Room &room) { (void)room; }
    // The connection was resumed; participants and subscriptions are as they were.
    virtual void roomDidReconnect(Room &room) { (void)room; }
    // This client subscribed to a track of `participant` (every track of a room is subscribed). A
    // track this client cannot decode comes without a track and with its refusal.
    virtual void roomDidSubscribeTrack(Room &room, const RoomParticipant &participant,
                                       const RemoteTrackPublication &publication) {
        (void)room, (void)participant, (void)publication;
    }
};

}  // namespace tolvan::room

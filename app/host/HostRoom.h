#pragma once
#include "host/HostRoomEvents.h"

#include <QObject>

#include <functional>
#include <memory>

namespace tolvan::room {
class Room;
}

namespace tolvan::host {

// Makes a room of the media room client, not yet joined and without a delegate.
using RoomFactory = std::function<std::shared_ptr<room::Room>()>;

// The host's media room: made on first use and then kept, so that every read gives the same room
// (callers compare rooms by identity to notice a replacement). The room's events arrive on its
// own thread; a relay hands them to `events` on the main thread as queued calls, and drops those
// still queued once the room lost its delegate, was replaced or this object went. Main thread only.
class HostRoom {
public:
    // `events` must outlive this.
    HostRoom(RoomFactory makeRoom, HostRoomEvents &events);
    ~HostRoom();
    HostRoom(const HostRoom &) = delete;
    HostRoom &operator=(const HostRoom &) = delete;

    // The room, made now (with the relay as its delegate) when there is none.
    std::shared_ptr<room::Room> current();
    // The room when one was made, else none.
    std::shared_ptr<room::Room> existing() const { return m_room; }
    // A new room takes the place of the current one, which loses its delegate.
    std::shared_ptr<room::Room> replace();
    bool isCurrent(const std::shared_ptr<room::Room> &room) const { return room && room == m_room; }
    // The current room (made now when there is none) stops telling its events.
    void removeDelegate();
    // The current room (made now when there is none) tells its events again.
    void restoreDelegate();

private:
    class Relay;
    void attach();
    void detach();

    RoomFactory m_makeRoom;
    HostRoomEvents &m_events;
    QObject m_mainThread;  // the context of the queued events; its end drops those not yet run
    std::shared_ptr<room::Room> m_room;
    std::shared_ptr<Relay> m_relay;  // the current room's delegate, when it has one
};

}  // namespace tolvan::host

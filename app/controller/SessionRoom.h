#pragma once
#include "controller/RemoteSessionPlatform.h"
#include "controller/RoomEvents.h"

#include <QObject>

#include <memory>

namespace tolvan::room {
class Room;
}

namespace tolvan::controller {

// The session's media room: made on first use, replaced by a fresh one before every connection
// attempt, each with the model as its delegate. The delegate of each room reads its events on
// the room's thread (data is decoded there) and hands them to `events` on the main thread,
// where they are dropped once the model is gone. Main thread only.
class SessionRoom {
public:
    // `events` must outlive this.
    SessionRoom(RoomFactory makeRoom, RoomEvents &events);
    ~SessionRoom();
    SessionRoom(const SessionRoom &) = delete;
    SessionRoom &operator=(const SessionRoom &) = delete;

    // The room, made now when there is none.
    std::shared_ptr<room::Room> current();
    // The room when one was made, else none.
    std::shared_ptr<room::Room> existing() const { return m_room; }
    // A fresh room replaces the current one, whose delegate goes.
    std::shared_ptr<room::Room> replace();
    bool isCurrent(const std::shared_ptr<room::Room> &room) const { return room && room == m_room; }
    // The current room stops telling the model its events.
    void removeDelegate();

private:
    class Relay;

    RoomFactory m_makeRoom;
    RoomEvents &m_events;
    QObject m_mainThread;  // the context of the events handed to the main thread
    std::unique_ptr<Relay> m_relay;
    std::shared_ptr<room::Room> m_room;
};

}  // namespace tolvan::controller

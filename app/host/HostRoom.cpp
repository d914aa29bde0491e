#include "host/HostRoom.h"

#include "room/Room.h"
#include "room/RoomDelegate.h"

namespace tolvan::host {

// The delegate of one room. Its methods run on the room's event thread: they copy what the event
// carries and queue the delivery to the main thread, where it happens only while this relay is
// still the room's delegate.
class HostRoom::Relay final : public room::RoomDelegate, public std::enable_shared_from_this<Relay> {
public:
    Relay(HostRoomEvents &events, std::weak_ptr<room::Room> room, QObject &mainThread)
        : m_events(events), m_room(std::move(room)), m_mainThread(mainThread) {}

    void roomDidReceiveData(room::Room &, const room::RoomParticipant &participant, const QByteArray &data,
                            const std::string &topic) override {
        post([participant, data, topic](HostRoomEvents &e, const std::shared_ptr<room::Room> &r) {
            e.roomDataReceived(r, participant, data, topic);
        });
    }
    void roomParticipantDidConnect(room::Room &, const room::RoomParticipant &participant) override {
        post([participant](HostRoomEvents &e, const std::shared_ptr<room::Room> &r) {
            e.roomParticipantConnected(r, participant);
        });
    }
    void roomParticipantDidDisconnect(room::Room &, const room::RoomParticipant &participant) override {
        post([participant](HostRoomEvents &e, const std::shared_ptr<room::Room> &r) {
            e.roomParticipantDisconnected(r, participant);
        });
    }
    void roomDidDisconnect(room::Room &, const room::RoomError &error) override {
        post([error](HostRoomEvents &e, const std::shared_ptr<room::Room> &r) { e.roomDisconnected(r, error); });
    }
    void roomIsReconnecting(room::Room &) override {
        post([](HostRoomEvents &e, const std::shared_ptr<room::Room> &r) { e.roomReconnecting(r); });
    }

private:
    template <class Deliver>
    void post(Deliver deliver) {
        QMetaObject::invokeMethod(
            &m_mainThread,
            [relay = weak_from_this(), deliver = std::move(deliver)] {
                const auto self = relay.lock();  // gone: the room lost this delegate meanwhile
                if (!self) return;
                if (const auto room = self->m_room.lock()) deliver(self->m_events, room);
            },
            Qt::QueuedConnection);
    }

    HostRoomEvents &m_events;
    std::weak_ptr<room::Room> m_room;
    QObject &m_mainThread;
};

HostRoom::HostRoom(RoomFactory makeRoom, HostRoomEvents &events) : m_makeRoom(std::move(makeRoom)), m_events(events) {}

HostRoom::~HostRoom() { detach(); }

std::shared_ptr<room::Room> HostRoom::current() {
    if (!m_room) {
        m_room = m_makeRoom();
        attach();
    }
    return m_room;
}

std::shared_ptr<room::Room> HostRoom::replace() {
    detach();
    m_room = m_makeRoom();
    attach();
    return m_room;
}

void HostRoom::removeDelegate() {
    current();
    detach();
}

void HostRoom::restoreDelegate() {
    current();
    if (!m_relay) attach();
}

void HostRoom::attach() {
    m_relay = std::make_shared<Relay>(m_events, m_room, m_mainThread);
    m_room->setDelegate(m_relay.get());
}

// When setDelegate returns, no call of the relay runs any more, so it may go.
void HostRoom::detach() {
    if (m_room && m_relay) m_room->setDelegate(nullptr);
    m_relay.reset();
}

}  // namespace tolvan::host

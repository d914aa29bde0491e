#include "controller/SessionRoom.h"

#include "room/Room.h"
#include "room/RoomDelegate.h"

#include <QMetaObject>

namespace tolvan::controller {

// The delegate of one room. Runs on the room's event thread: it decodes data, then queues each
// event for the main thread, where it reaches the model only while the model (the context
// object) and the room still exist.
class SessionRoom::Relay final : public room::RoomDelegate {
public:
    Relay(std::weak_ptr<room::Room> room, RoomEvents &events, QObject &mainThread)
        : m_room(std::move(room)), m_events(events), m_mainThread(mainThread) {}

    void roomDidReceiveData(room::Room &, const room::RoomParticipant &participant, const QByteArray &data,
                            const std::string &topic) override {
        auto message = InboundMessage::fromRoom(topic, data);
        if (!message) return;
        post([participant, message = std::move(*message)](RoomEvents &events, const auto &room) {
            events.roomMessage(room, participant, message);
        });
    }
    void roomParticipantDidConnect(room::Room &, const room::RoomParticipant &participant) override {
        post([participant](RoomEvents &events, const auto &room) { events.participantConnected(room, participant); });
    }
    void roomParticipantDidDisconnect(room::Room &, const room::RoomParticipant &participant) override {
        post([participant](RoomEvents &events, const auto &room) { events.participantDisconnected(room, participant); });
    }
    void roomDidDisconnect(room::Room &, const room::RoomError &error) override {
        post([error](RoomEvents &events, const auto &room) { events.roomDisconnected(room, error); });
    }
    void roomIsReconnecting(room::Room &) override {
        post([](RoomEvents &events, const auto &room) { events.reconnectStarted(room); });
    }
    void roomDidReconnect(room::Room &) override {
        post([](RoomEvents &events, const auto &room) { events.reconnectCompleted(room); });
    }
    void roomDidSubscribeTrack(room::Room &, const room::RoomParticipant &participant,
                               const room::RemoteTrackPublication &publication) override {
        post([participant, publication](RoomEvents &events, const auto &room) {
            events.trackSubscribed(room, participant, publication);
        });
    }

private:
    template <class Deliver>
    void post(Deliver deliver) {
        QMetaObject::invokeMethod(
            &m_mainThread,
            [events = &m_events, weakRoom = m_room, deliver = std::move(deliver)] {
                if (const auto room = weakRoom.lock()) deliver(*events, room);
            },
            Qt::QueuedConnection);
    }

    std::weak_ptr<room::Room> m_room;
    RoomEvents &m_events;
    QObject &m_mainThread;
};

SessionRoom::SessionRoom(RoomFactory makeRoom, RoomEvents &events) : m_makeRoom(std::move(makeRoom)), m_events(events) {}

SessionRoom::~SessionRoom() {
    removeDelegate();
}

std::shared_ptr<room::Room> SessionRoom::current() {
    if (!m_room) replace();
    return m_room;
}

std::shared_ptr<room::Room> SessionRoom::replace() {
    removeDelegate();
    auto fresh = m_makeRoom();
    auto relay = std::make_unique<Relay>(fresh, m_events, m_mainThread);
    fresh->setDelegate(relay.get());
    // The former room may live on in a task that still holds it; it no longer calls its relay.
    m_room = std::move(fresh);
    m_relay = std::move(relay);
    return m_room;
}

void SessionRoom::removeDelegate() {
    if (m_room) m_room->setDelegate(nullptr);
}

}  // namespace tolvan::controller

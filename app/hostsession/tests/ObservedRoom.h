/*
 * Wraps a shared recording room and forwards each operation to it, first reporting the ones whose
 * order matters to a callback. Giving other doubles the same log lets a test compare the order of
 * calls across them. Events and sent data stay with the wrapped room, which tests reach through
 * inner(); as the delegate is set there too, events do not pass through the wrapper.
 */
#pragma once
#include "room/testing/RecordingRoom.h"

#include <functional>
#include <memory>
#include <string>

namespace tolvan::hostsession::testing {

// A RecordingRoom that also tells `onCall` of the calls whose order a test checks against
// other doubles: "room connect", "room publish <track>", "room unpublish <sid>" and
// "room disconnect". Everything else is the recording room's.
class ObservedRoom final : public room::Room {
public:
    // Both arguments must be usable: the room is dereferenced without a check, and calling an
    // empty std::function throws.
    ObservedRoom(std::shared_ptr<room::RecordingRoom> inner, std::function<void(std::string)> onCall)
        : m_inner(std::move(inner)), m_onCall(std::move(onCall)) {}

    room::RecordingRoom &inner() { return *m_inner; }

    void setDelegate(room::RoomDelegate *delegate) override { m_inner->setDelegate(delegate); }
    QCoro::Task<> connect(std::stop_token stop, QString url, QString token) override {
        // This is a plain function that returns the inner task, not a coroutine, so the call is
        // reported when it is made, not when it is awaited, and even if it then fails.
        m_onCall("room connect");
        return m_inner->connect(std::move(stop), std::move(url), std::move(token));
    }
    QCoro::Task<> disconnect() override {
        m_onCall("room disconnect");
        return m_inner->disconnect();
    }
    std::optional<room::RoomParticipant> localParticipant() const override { return m_inner->localParticipant(); }
    std::vector<room::RoomParticipant> remoteParticipants() const override { return m_inner->remoteParticipants(); }
    void publishData(const QByteArray &data, const std::string &topic, room::DataReliability reliability,
                     const std::vector<std::string> &destinations) override {
        m_inner->publishData(data, topic, reliability, destinations);
    }
    std::shared_ptr<room::LocalVideoTrack> createVideoTrack(std::string name, room::TrackSource source,
                                                            room::VideoCaptureOptions options) override {
        return m_inner->createVideoTrack(std::move(name), source, options);
    }
    QCoro::Task<room::LocalTrackPublication> publishTrack(std::stop_token stop,
                                                          std::shared_ptr<room::LocalVideoTrack> track) override {
        // The name has to be read before the track is moved on.
        m_onCall("room publish " + track->name());
        return m_inner->publishTrack(std::move(stop), std::move(track));
    }
    QCoro::Task<> unpublishTrack(room::LocalTrackPublication publication) override {
        m_onCall("room unpublish " + publication.sid);
        return m_inner->unpublishTrack(std::move(publication));
    }

private:
    std::shared_ptr<room::RecordingRoom> m_inner;
    std::function<void(std::string)> m_onCall;
};

}  // namespace tolvan::hostsession::testing

#pragma once
#include "room/RoomDelegate.h"
#include "room/VideoRenderer.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tolvan::mediaserver::testing {

// What a room told its delegate, in order, for tests. Each event also wakes the main loop, so
// that async::runUntil sees it. Thread-safe.
class RoomEventLog final : public room::RoomDelegate {
public:
    enum class Kind { data, participantConnected, participantDisconnected, disconnected, reconnecting, reconnected, subscribed };
    struct Event {
        Kind kind;
        room::RoomParticipant participant;
        QByteArray data;
        std::string topic;
        std::optional<room::RoomError::Case> error;
        room::RemoteTrackPublication publication;
    };

    void roomDidReceiveData(room::Room &, const room::RoomParticipant &participant, const QByteArray &data,
                            const std::string &topic) override;
    void roomParticipantDidConnect(room::Room &, const room::RoomParticipant &participant) override;
    void roomParticipantDidDisconnect(room::Room &, const room::RoomParticipant &participant) override;
    void roomDidDisconnect(room::Room &, const room::RoomError &error) override;
    void roomIsReconnecting(room::Room &) override;
    void roomDidReconnect(room::Room &) override;
    void roomDidSubscribeTrack(room::Room &, const room::RoomParticipant &participant,
                               const room::RemoteTrackPublication &publication) override;

    // Attaches `renderer` to every track the room subscribes to, right in the event.
    void attachToEveryTrack(std::shared_ptr<room::VideoRenderer> renderer) { m_renderer = std::move(renderer); }

    std::vector<Event> events() const;
    std::vector<Event> of(Kind kind) const;
    std::size_t count(Kind kind) const { return of(kind).size(); }
    // Runs the main loop until `n` events of `kind` were recorded.
    void waitFor(Kind kind, std::size_t n = 1) const;

private:
    void record(Event event);
    mutable std::mutex m_mutex;
    std::vector<Event> m_events;
    std::shared_ptr<room::VideoRenderer> m_renderer;
};

// A renderer that keeps the size and time stamp of every picture it gets. Thread-safe.
class FrameLog final : public room::VideoRenderer {
public:
    struct Frame {
        int width;
        int height;
        std::int64_t timestampNs;
    };
    void renderFrame(const video::I420Frame &frame) override;
    std::vector<Frame> frames() const;
    std::size_t count() const;
    // Runs the main loop until `n` pictures arrived.
    void waitFor(std::size_t n) const;
    // Runs the main loop until the picture taken at `timestampNs` arrived. A track encodes the
    // newest picture first, so pictures taken in quick succession may arrive as one.
    void waitForPicture(std::int64_t timestampNs) const;

private:
    mutable std::mutex m_mutex;
    std::vector<Frame> m_frames;
};

}  // namespace tolvan::mediaserver::testing

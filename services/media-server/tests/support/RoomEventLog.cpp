#include "support/RoomEventLog.h"

#include "async/testing/RunTask.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>

namespace tolvan::mediaserver::testing {
namespace {

void wakeMainLoop() { QMetaObject::invokeMethod(QCoreApplication::instance(), [] {}, Qt::QueuedConnection); }

}  // namespace

void RoomEventLog::record(Event event) {
    {
        const std::lock_guard lock(m_mutex);
        m_events.push_back(std::move(event));
    }
    wakeMainLoop();
}

void RoomEventLog::roomDidReceiveData(room::Room &, const room::RoomParticipant &participant, const QByteArray &data,
                                      const std::string &topic) {
    record({Kind::data, participant, data, topic, std::nullopt, {}});
}

void RoomEventLog::roomParticipantDidConnect(room::Room &, const room::RoomParticipant &participant) {
    record({Kind::participantConnected, participant, {}, {}, std::nullopt, {}});
}

void RoomEventLog::roomParticipantDidDisconnect(room::Room &, const room::RoomParticipant &participant) {
    record({Kind::participantDisconnected, participant, {}, {}, std::nullopt, {}});
}

void RoomEventLog::roomDidDisconnect(room::Room &, const room::RoomError &error) {
    record({Kind::disconnected, {}, {}, {}, error.errorCase(), {}});
}

void RoomEventLog::roomIsReconnecting(room::Room &) { record({Kind::reconnecting, {}, {}, {}, std::nullopt, {}}); }

void RoomEventLog::roomDidReconnect(room::Room &) { record({Kind::reconnected, {}, {}, {}, std::nullopt, {}}); }

void RoomEventLog::roomDidSubscribeTrack(room::Room &, const room::RoomParticipant &participant,
                                         const room::RemoteTrackPublication &publication) {
    if (m_renderer && publication.track) publication.track->addRenderer(m_renderer);
    record({Kind::subscribed, participant, {}, {}, std::nullopt, publication});
}

std::vector<RoomEventLog::Event> RoomEventLog::events() const {
    const std::lock_guard lock(m_mutex);
    return m_events;
}

std::vector<RoomEventLog::Event> RoomEventLog::of(Kind kind) const {
    std::vector<Event> matching;
    for (auto &event : events()) {
        if (event.kind == kind) matching.push_back(std::move(event));
    }
    return matching;
}

void RoomEventLog::waitFor(Kind kind, std::size_t n) const {
    async::runUntil([&] { return count(kind) >= n; });
}

void FrameLog::renderFrame(const video::I420Frame &frame) {
    {
        const std::lock_guard lock(m_mutex);
        m_frames.push_back({frame.width(), frame.height(), frame.timestampNs()});
    }
    wakeMainLoop();
}

std::vector<FrameLog::Frame> FrameLog::frames() const {
    const std::lock_guard lock(m_mutex);
    return m_frames;
}

std::size_t FrameLog::count() const {
    const std::lock_guard lock(m_mutex);
    return m_frames.size();
}

void FrameLog::waitFor(std::size_t n) const {
    async::runUntil([&] { return count() >= n; });
}

void FrameLog::waitForPicture(std::int64_t timestampNs) const {
    async::runUntil([&] {
        const auto all = frames();
        return std::any_of(all.begin(), all.end(), [&](const Frame &f) { return f.timestampNs == timestampNs; });
    });
}

}  // namespace tolvan::mediaserver::testing

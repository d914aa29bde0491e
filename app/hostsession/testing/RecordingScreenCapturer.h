#pragma once
#include "hostsession/ScreenCapturer.h"
#include "room/LocalVideoTrack.h"
#include "room/Room.h"

#include <string>
#include <vector>

namespace tolvan::hostsession {

// A capturer that makes its track in the room at once and records starts and stops.
class RecordingScreenCapturer final : public ScreenCapturer {
public:
    explicit RecordingScreenCapturer(room::Room &room) : m_room(room) {}

    std::vector<std::uint32_t> started;
    int stops = 0;

    QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> start(std::stop_token, std::uint32_t displayID) override {
        started.push_back(displayID);
        co_return m_room.createVideoTrack("screen-" + std::to_string(displayID), room::TrackSource::ScreenShare, {});
    }
    QCoro::Task<> stop() override {
        ++stops;
        co_return;
    }

private:
    room::Room &m_room;
};

}  // namespace tolvan::hostsession

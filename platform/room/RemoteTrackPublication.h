#pragma once
#include "room/RemoteVideoTrack.h"
#include "room/RoomError.h"
#include "room/TrackSource.h"
#include "room/VideoCaptureOptions.h"

#include <memory>
#include <optional>
#include <string>

namespace tolvan::room {

// A track another participant published, as this client subscribed to it.
struct RemoteTrackPublication {
    std::string sid;
    std::string name;
    TrackSource source = TrackSource::Unknown;
    VideoCaptureOptions options;  // as the publisher announced them
    std::shared_ptr<RemoteVideoTrack> track;  // none when the track was refused
    // Why this client cannot show the track (unsupportedCodec); its frames are dropped.
    std::optional<RoomError> refusal;
};

}  // namespace tolvan::room

#pragma once
#include "room/LocalVideoTrack.h"

#include <memory>
#include <string>

namespace tolvan::room {

// A published local track and the track id the server gave it; subscribers see the same id.
struct LocalTrackPublication {
    std::string sid;
    std::shared_ptr<LocalVideoTrack> track;
};

}  // namespace tolvan::room

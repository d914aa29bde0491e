#pragma once

namespace tolvan::room {

// What a video track shows. Unknown stands for a source name this client does not know.
enum class TrackSource { Camera, ScreenShare, Unknown };

}  // namespace tolvan::room

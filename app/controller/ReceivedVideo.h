#pragma once
#include "room/RemoteVideoTrack.h"
#include "room/VideoRenderer.h"
#include "video/I420Frame.h"

namespace tolvan::controller {

// What a view of the received screen works with: the model's remote video track, the decoded
// picture it hands on, and the renderer interface a view attaches to the track to receive them
// (on the room's render thread).
using RemoteVideoTrack = room::RemoteVideoTrack;
using VideoPicture = video::I420Frame;
using VideoRenderer = room::VideoRenderer;

}  // namespace tolvan::controller

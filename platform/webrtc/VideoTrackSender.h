#pragma once
#include "video/EncodedVideoFrame.h"

#include <functional>
#include <string>

namespace tolvan::webrtc {

// The sending end of a send-only video track of a peer connection: H.264 access units in Annex B
// form, as the screen encoder makes them, go to the peer as RTP. Thread-safe.
class VideoTrackSender {
public:
    // Called on the implementation's thread whenever the receiver asks for a keyframe (RTCP PLI
    // or FIR); it should only pass the request on to the encoder.
    using KeyframeRequest = std::function<void()>;

    virtual ~VideoTrackSender() = default;
    virtual std::string name() const = 0;
    // Sends one access unit; any thread. False once the connection closed. Frames before the
    // connection is established may be dropped: the receiver asks for a keyframe then.
    virtual bool send(const video::EncodedVideoFrame &frame) = 0;
    // None: requests are dropped.
    virtual void setKeyframeRequestHandler(KeyframeRequest handler) = 0;
};

}  // namespace tolvan::webrtc

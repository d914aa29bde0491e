#pragma once
#include "room/RemoteVideoTrack.h"
#include "webrtc/VideoTrackSender.h"

#include <gst/gst.h>

#include <memory>
#include <string>

namespace tolvan::room {
class RemoteTrackDecoder;
}

namespace tolvan::webrtc {

// The RTP caps of the H.264 video that both ends offer and answer: constrained baseline (what the
// screen encoder makes) up to level 5.1 (a 4K display at 30 fps), packetization mode 1, keyframe
// requests by RTCP PLI.
inline constexpr const char *kH264RtpCaps =
    "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=96,"
    "packetization-mode=(string)1,profile-level-id=(string)42e033,rtcp-fb-nack-pli=(boolean)true";
// The access units the sender takes, as the RTP caps above describe them.
inline constexpr const char *kH264SenderCaps =
    "video/x-h264,stream-format=byte-stream,alignment=au,profile=constrained-baseline,level=(string)5.1";

// A send-only track into webrtcbin: appsrc ! rtph264pay ! webrtcbin. Access units pushed from
// any thread are time-stamped on arrival; keyframe requests coming up from webrtcbin reach the
// handler. Frames beyond a short queue (while the connection is not yet up) drop the oldest.
class GstVideoSender final : public VideoTrackSender {
public:
    // None when the elements are missing or do not link. `pipeline` is webrtcbin's, playing.
    static std::shared_ptr<GstVideoSender> add(GstElement *pipeline, GstElement *webrtc, const std::string &name);
    ~GstVideoSender() override;

    std::string name() const override { return m_name; }
    bool send(const video::EncodedVideoFrame &frame) override;
    void setKeyframeRequestHandler(KeyframeRequest handler) override;
    // No frame is taken from now on.
    void close();

    struct Shared;

private:
    GstVideoSender(std::string name, GstElement *source, std::shared_ptr<Shared> shared);

    const std::string m_name;
    GstElement *m_source;  // a reference of its own
    std::shared_ptr<Shared> m_shared;
};

// The peer's H.264 video from one webrtcbin source pad: rtph264depay ! appsink, then the room
// path's track decoder on its own thread, which hands every picture to the track's renderers.
// Until a first keyframe arrives, and whenever the decoder loses the stream, it asks the sender
// for a keyframe (upstream, which webrtcbin sends as RTCP PLI).
class GstVideoReceiver {
public:
    // Pictures from `pad` into `track`; none when `pad` carries no video or the elements do not
    // link. Called on webrtcbin's streaming thread.
    static std::unique_ptr<GstVideoReceiver> attach(GstElement *pipeline, GstPad *pad,
                                                    std::shared_ptr<room::RemoteVideoTrack> track);
    // After the pipeline stopped: ends the decoding thread.
    ~GstVideoReceiver();

    const std::shared_ptr<room::RemoteVideoTrack> &track() const { return m_track; }

    struct Shared;

private:
    GstVideoReceiver(std::shared_ptr<room::RemoteVideoTrack> track, std::shared_ptr<Shared> shared);

    std::shared_ptr<room::RemoteVideoTrack> m_track;
    std::shared_ptr<Shared> m_shared;
};

}  // namespace tolvan::webrtc

#pragma once
#include "webrtc/PeerConnection.h"

#include <future>

namespace tolvan::webrtc {

// Peer connections over GStreamer's webrtcbin, each in a pipeline of its own. The element's
// threads take the network namespace of the thread that makes the connection. Every event of
// webrtcbin (on its own threads) reaches the delegates as a queued call on the main thread.
//
// Settings beyond the configuration: one BUNDLE group for all media, as the peer offers it; video
// is H.264 over RTP with keyframe requests by RTCP PLI and FIR. A sending track takes access
// units (appsrc ! rtph264pay); the peer's video is depayloaded and decoded on a thread of its
// own with the screen decoder, its pictures stamped with their arrival on the uptime clock (RTP
// carries no capture time of ours) and shown at the size they were coded. webrtcbin has no
// gather-once mode: every candidate it finds is reported, whichever gathering policy is asked
// for. DTLS-SRTP is always on.
//
// The first factory of a process starts GStreamer's initialisation on a thread of its own and
// returns at once; isAvailable() and makePeerConnection() wait for what is left of it.
class GstPeerConnectionFactory : public PeerConnectionFactory {
public:
    GstPeerConnectionFactory();
    // False when GStreamer lacks webrtcbin; makePeerConnection() then gives none.
    bool isAvailable() const;

    std::unique_ptr<PeerConnection> makePeerConnection(const PeerConnectionConfiguration &configuration,
                                                       PeerConnectionDelegate &delegate) override;

private:
    std::shared_future<bool> m_initialised;
};

}  // namespace tolvan::webrtc

#pragma once
// The direct tunnel's screen for the screen benchmark, the product's way: X11 capture,
// DirectScreenCapturer (the room track's encoder, H.264) into the send-only track of a host
// webrtcbin peer, and a controller webrtcbin peer that decodes the track and reads the time stamp
// of each picture. The two peers sit in network namespaces of their own with our STUN server
// between them, as in the tunnel's tests (root only); both run in this process.
#include "ScreenBenchFigures.h"

#include <QString>

#include <atomic>
#include <memory>
#include <string>

namespace tolvan::bench {

class DirectTunnelScreen {
public:
    explicit DirectTunnelScreen(StampRecorder &recorder);
    ~DirectTunnelScreen();

    // Negotiates, connects and starts capturing the main display; false, with the reason, when
    // the namespaces, the peers or the capture cannot be made.
    bool start(const QString &display, std::string &why);
    void stop();
    // Bytes of the access units handed to the track so far.
    std::uint64_t bytesSent() const { return m_bytes->load(); }

    struct Parts;

private:
    StampRecorder &m_recorder;
    std::shared_ptr<std::atomic<std::uint64_t>> m_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<Parts> m_parts;
};

}  // namespace tolvan::bench

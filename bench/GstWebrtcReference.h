#pragma once
// The second reference of the screen benchmark: a stock GStreamer pipeline, ximagesrc ! videoconvert
// ! vp8enc (real time, cpu-used 12, one thread) ! rtpvp8pay into one webrtcbin, to a second
// webrtcbin (jitter buffer latency 0) ! rtpvp8depay ! vp8dec ! an unsynchronised sink that reads
// the time stamp. Both peers run in this process and gather host candidates on 127.0.0.1 only;
// there is no STUN or TURN server, and only loopback candidates are handed to the other side.
#include "ScreenBenchFigures.h"

#include <QString>

#include <atomic>
#include <string>

typedef struct _GstElement GstElement;
typedef struct _GMainLoop GMainLoop;

namespace tolvan::bench {

class GstWebrtcReference {
public:
    GstWebrtcReference(QString display, StampRecorder &recorder);
    ~GstWebrtcReference();

    // Builds and plays both pipelines and negotiates; false when GStreamer lacks an element.
    bool start(std::string &why);
    std::uint64_t bytesSent() const { return m_bytes.load(); }
    // Candidates offered by the peers that were not on loopback (and were dropped).
    int droppedCandidates() const { return m_dropped.load(); }

    struct Peers;
    StampRecorder &recorder() { return m_recorder; }
    void candidateDropped() { ++m_dropped; }
    void candidateOffered() { ++m_offered; }
    int offeredCandidates() const { return m_offered.load(); }

private:
    QString m_display;
    StampRecorder &m_recorder;
    Peers *m_peers = nullptr;
    std::atomic<std::uint64_t> m_bytes{0};
    std::atomic<int> m_dropped{0};
    std::atomic<int> m_offered{0};
};

}  // namespace tolvan::bench

#pragma once
#include "realtimedb/RealtimeDatabase.h"
#include "tunnel/RemoteCandidatePolicy.h"
#include "webrtc/PeerConnection.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::tunnel {

// The peer's candidates on their way into the current connection: each SDP once a negotiation,
// queued until the connection has the peer's description, and those that RemoteCandidatePolicy
// holds back added only when the connection has not come up a second after the first of them
// (dropped once it has). Main thread only; the grace runs on the clock's timers.
class RemoteCandidateQueue {
public:
    static constexpr std::chrono::seconds kHeldGrace{1};

    // `clock` must outlive the queue.
    explicit RemoteCandidateQueue(async::Clock &clock) : m_clock(clock) {}
    ~RemoteCandidateQueue();
    RemoteCandidateQueue(const RemoteCandidateQueue &) = delete;
    RemoteCandidateQueue &operator=(const RemoteCandidateQueue &) = delete;

    // The connection the candidates go into; it must live until closeConnection().
    void attach(webrtc::PeerConnection &connection) { m_connection = &connection; }
    // Candidate entries of the signalling document (DirectSignalDocument::iceCandidateOf); an
    // entry that is no candidate is dropped.
    void take(const std::vector<realtimedb::Value> &entries);
    // The connection has the peer's description: the queued candidates go.
    void remoteDescriptionSet();
    // This side's own candidate, which may show that both sides share one network.
    void noteLocal(const std::string &candidate);
    // ICE connected or the channel open: what is held back is not needed.
    void connectionCameUp();
    // The connection ended: nothing is held for it any more.
    void closeConnection();
    // A new negotiation: every SDP counts anew, and nothing waits for a description.
    void forgetNegotiation();

private:
    // Adds a candidate to the connection, or holds it back.
    void add(const webrtc::IceCandidate &candidate);
    // Adds the held candidates that may go now, or all of them.
    void releaseHeld(bool all);

    async::Clock &m_clock;
    webrtc::PeerConnection *m_connection = nullptr;
    RemoteCandidatePolicy m_policy;
    std::set<std::string> m_seenSDPs;
    std::vector<webrtc::IceCandidate> m_queued;  // until the remote description
    std::vector<webrtc::IceCandidate> m_held;    // of the current connection
    std::optional<std::uint64_t> m_heldTimer;
    bool m_released = false;      // the grace has passed: every candidate goes at once
    bool m_connectionUp = false;  // held candidates are not needed
};

}  // namespace tolvan::tunnel

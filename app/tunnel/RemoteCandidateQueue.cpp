#include "tunnel/RemoteCandidateQueue.h"

#include "async/Clock.h"
#include "tunnel/DirectSignalDocument.h"

namespace tolvan::tunnel {

RemoteCandidateQueue::~RemoteCandidateQueue() {
    if (m_heldTimer) m_clock.cancelTimer(*m_heldTimer);
}

void RemoteCandidateQueue::take(const std::vector<realtimedb::Value> &entries) {
    for (const auto &entry : entries) {
        const auto candidate = DirectSignalDocument::iceCandidateOf(entry);
        if (!candidate) continue;
        if (!m_seenSDPs.insert(candidate->sdp).second) continue;
        if (m_connection && m_connection->hasRemoteDescription()) {
            add(*candidate);
        } else {
            m_queued.push_back(*candidate);
        }
    }
}

void RemoteCandidateQueue::remoteDescriptionSet() {
    for (const auto &candidate : std::exchange(m_queued, {})) {
        if (m_connection) add(candidate);
    }
}

void RemoteCandidateQueue::noteLocal(const std::string &candidate) {
    m_policy.noteLocal(candidate);
    releaseHeld(false);
}

void RemoteCandidateQueue::add(const webrtc::IceCandidate &candidate) {
    if (m_policy.checkAtOnce(candidate.sdp) || m_released) {
        m_connection->addIceCandidate(candidate);
        releaseHeld(false);  // it may have shown that both sides share a network
        return;
    }
    if (m_connectionUp) return;  // a working pair is there: what would only hold it up is not needed
    m_held.push_back(candidate);
    if (m_heldTimer) return;
    m_heldTimer = m_clock.startTimer(kHeldGrace, [this] {
        m_heldTimer.reset();
        if (!m_connection || m_connectionUp) return;
        m_released = true;
        releaseHeld(true);
    });
}

void RemoteCandidateQueue::releaseHeld(bool all) {
    if (!m_connection) return;
    std::vector<webrtc::IceCandidate> kept;
    for (auto &candidate : std::exchange(m_held, {})) {
        if (all || m_policy.checkAtOnce(candidate.sdp)) {
            m_connection->addIceCandidate(candidate);
        } else {
            kept.push_back(std::move(candidate));
        }
    }
    m_held = std::move(kept);
}

void RemoteCandidateQueue::connectionCameUp() {
    m_connectionUp = true;
    m_held.clear();
    if (m_heldTimer) m_clock.cancelTimer(*std::exchange(m_heldTimer, std::nullopt));
}

void RemoteCandidateQueue::closeConnection() {
    if (m_heldTimer) m_clock.cancelTimer(*std::exchange(m_heldTimer, std::nullopt));
    m_held.clear();
    m_policy.clear();
    m_released = false;
    m_connectionUp = false;
    m_connection = nullptr;
}

void RemoteCandidateQueue::forgetNegotiation() {
    m_seenSDPs.clear();
    m_queued.clear();
}

}  // namespace tolvan::tunnel

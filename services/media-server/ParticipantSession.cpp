/*
 * Sends a participant's messages over a connection that may be missing, and lets the bytes still
 * unsent on the socket decide between queueing, dropping and giving the connection up. Reliable
 * text waits in a list while there is no socket, and video resumes only at a keyframe once a frame
 * was dropped. An overflow blocks sending until a new socket is attached.
 */
#include "ParticipantSession.h"

namespace tolvan::mediaserver {

ParticipantSession::ParticipantSession(std::string sid, AccessGrant grant, std::string resumeKey)
    : m_sid(std::move(sid)), m_grant(std::move(grant)), m_resumeKey(std::move(resumeKey)) {}

protocol::RoomPermissions ParticipantSession::permissions() const {
    return {m_grant.canPublish, m_grant.canSubscribe, m_grant.canPublishData};
}

protocol::RoomParticipantInfo ParticipantSession::info(bool withTracks) const {
    return {m_sid, m_grant.identity, withTracks ? m_tracks : std::vector<protocol::RoomTrackInfo>{}};
}

qint64 ParticipantSession::queuedBytes() const { return m_socket ? m_socket->bytesToWrite() : 0; }

// Its result is false in both cases, so a sender can return it directly. The flag makes later
// sends fail at once and keeps a second abort from being scheduled.
bool ParticipantSession::overflow() {
    if (!m_overflowed && m_socket) {
        m_overflowed = true;
        // Later, from the main loop: the caller may be walking the room's participants.
        QMetaObject::invokeMethod(m_socket.data(), &QWebSocket::abort, Qt::QueuedConnection);
    }
    return false;
}

bool ParticipantSession::sendReliable(const QString &text) {
    if (!m_socket || m_overflowed) return false;
    if (queuedBytes() + text.size() > kMaxQueueBytes) return overflow();
    m_socket->sendTextMessage(text);
    m_socket->flush();
    return true;
}

bool ParticipantSession::sendReliableData(const QString &text) {
    // After an overflow nothing is held, even once the socket is gone: the failed send has already
    // left a gap.
    if (m_socket || m_overflowed) return sendReliable(text);
    // Counts the UTF-16 memory of the text, so 1000 QChars take 2000 bytes of the limit.
    const qint64 bytes = text.size() * static_cast<qint64>(sizeof(QChar));
    if (m_heldBytes + bytes > kMaxHeldDataBytes) return false;
    m_held.push_back(text);
    m_heldBytes += bytes;
    return true;
}

void ParticipantSession::sendHeldData() {
    // A text leaves the list only after it was sent; a failed send keeps it in front, with the
    // order and the byte count intact.
    while (!m_held.empty() && sendReliable(m_held.front())) {
        m_heldBytes -= m_held.front().size() * static_cast<qint64>(sizeof(QChar));
        m_held.pop_front();
    }
}

bool ParticipantSession::sendLossy(const QString &text) {
    if (!m_socket || m_overflowed) return false;
    if (queuedBytes() > kLossyQueueBytes) {
        ++m_counters.lossyDataDropped;
        return false;
    }
    m_socket->sendTextMessage(text);
    m_socket->flush();
    return true;
}

bool ParticipantSession::sendVideo(const std::string &trackSid, const QByteArray &message, bool keyframe) {
    const auto it = m_subscriptions.find(trackSid);
    if (it == m_subscriptions.end() || !m_socket || m_overflowed || mediaPaused) return false;
    Subscription &subscription = it->second;
    // A keyframe passes this check but still has to fit the queue bound below; if it does not, the
    // wait goes on to the next one.
    if (subscription.waitingForKeyframe && !keyframe) return false;
    if (queuedBytes() > kVideoQueueBytes) {
        // Every frame up to the next keyframe builds on this one: drop them all.
        ++m_counters.videoFramesDropped;
        subscription.waitingForKeyframe = true;
        subscription.congested = true;
        return false;
    }
    // Into the kernel now, not at the next turn of the loop: each turn costs latency.
    m_socket->sendBinaryMessage(message);
    m_socket->flush();
    subscription.waitingForKeyframe = false;
    ++m_counters.videoFramesSent;
    return true;
}

}  // namespace tolvan::mediaserver

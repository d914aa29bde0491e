#pragma once
#include "AccessTokenVerifier.h"
#include "async/Clock.h"
#include "media/RoomParticipantInfo.h"
#include "media/RoomPermissions.h"
#include "media/RoomTrackInfo.h"

#include <QByteArray>
#include <QPointer>
#include <QString>
#include <QWebSocket>

#include <deque>
#include <map>
#include <string>
#include <vector>

namespace tolvan::mediaserver {

// One participant of a room on the server: who it is, what it publishes and subscribes to, and
// its connection, which may drop and be resumed while the session lives on. Sending is bounded:
// its queue on the connection never grows past a few megabytes. Main thread only.
class ParticipantSession {
public:
    // How much may wait on a connection before each kind of message is held back.
    static constexpr qint64 kVideoQueueBytes = 1024 * 1024;      // then video frames are dropped
    static constexpr qint64 kLossyQueueBytes = 256 * 1024;       // then lossy data is dropped
    static constexpr qint64 kMaxQueueBytes = 16 * 1024 * 1024;   // then the connection is dropped
    // Reliable data held for a participant whose connection dropped, until it resumes.
    static constexpr qint64 kMaxHeldDataBytes = 4 * 1024 * 1024;

    struct Subscription {
        bool waitingForKeyframe = true;  // frames before the next keyframe would not decode
        bool congested = false;          // frames were dropped: ask for a keyframe once the queue drains
    };
    struct Counters {
        std::uint64_t videoFramesSent = 0;
        std::uint64_t videoFramesDropped = 0;  // for a full queue only
        std::uint64_t lossyDataDropped = 0;
    };

    ParticipantSession(std::string sid, AccessGrant grant, std::string resumeKey);

    const std::string &sid() const { return m_sid; }
    const std::string &identity() const { return m_grant.identity; }
    const AccessGrant &grant() const { return m_grant; }
    const std::string &resumeKey() const { return m_resumeKey; }
    protocol::RoomPermissions permissions() const;
    // Its announcement to others; without tracks for a receiver that may not subscribe.
    protocol::RoomParticipantInfo info(bool withTracks = true) const;

    QWebSocket *socket() const { return m_socket.data(); }
    void attach(QWebSocket *socket) { m_socket = socket; m_overflowed = false; }
    void detach() { m_socket = nullptr; }
    qint64 queuedBytes() const;

    // Control messages and reliable data: queued unless the queue is past kMaxQueueBytes, in which
    // case the connection is dropped (it could never catch up) and false returned.
    bool sendReliable(const QString &text);
    // Reliable data: sent as sendReliable does while connected, held in order for the resume while
    // the connection is gone. False when the data can neither be sent nor held: the participant
    // would miss it, so it must end.
    bool sendReliableData(const QString &text);
    // Sends the data held while the connection was gone, in order.
    void sendHeldData();
    qint64 heldDataBytes() const { return m_heldBytes; }
    // Lossy data: dropped while the queue is past kLossyQueueBytes.
    bool sendLossy(const QString &text);
    // A video frame of `trackSid`, relayed as the publisher sent it, with the keyframe rule and
    // the video queue bound. True when it was queued.
    bool sendVideo(const std::string &trackSid, const QByteArray &message, bool keyframe);

    std::vector<protocol::RoomTrackInfo> &tracks() { return m_tracks; }
    const std::vector<protocol::RoomTrackInfo> &tracks() const { return m_tracks; }
    std::map<std::string, Subscription> &subscriptions() { return m_subscriptions; }
    const std::map<std::string, Subscription> &subscriptions() const { return m_subscriptions; }
    const Counters &counters() const { return m_counters; }

    // While media is paused the participant receives no video frames (a test control).
    bool mediaPaused = false;
    async::Clock::TimerId resumeTimer = 0;  // running while detached

private:
    bool overflow();

    std::string m_sid;
    AccessGrant m_grant;
    std::string m_resumeKey;
    QPointer<QWebSocket> m_socket;
    bool m_overflowed = false;
    std::vector<protocol::RoomTrackInfo> m_tracks;
    std::map<std::string, Subscription> m_subscriptions;  // by track sid
    std::deque<QString> m_held;
    qint64 m_heldBytes = 0;
    Counters m_counters;
};

}  // namespace tolvan::mediaserver

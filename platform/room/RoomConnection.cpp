/*
 * Runs the client's end of one room over a WebSocket: it joins with a token, turns server messages
 * into state changes and delegate calls, and sends data, video and publish requests back. Text
 * messages pass through onText to handle, which dispatches on the message type, while binary ones
 * carry video frames and go to the decoder stored under their track sid. m_state steers it all:
 * open moves idle to connecting, the join answer to connected, a drop to reconnecting and back,
 * and end or failJoin to closed, which is final. Socket and track maps belong to the event thread
 * without a lock, whereas participant data and the delegate pointer have a mutex each, since other
 * threads use them. m_infoMutex is not recursive, so it is released before the delegate or a
 * method that takes it again is called.
 */
#include "room/RoomConnection.h"

#include "media/RoomClientMessage.h"
#include "media/RoomLimits.h"
#include "media/RoomVideoFrame.h"
#include "room/Room.h"
#include "video/VideoCodec.h"

#include <QNetworkRequest>
#include <QSslConfiguration>
#include <QWebSocket>

#include <algorithm>
#include <array>
#include <utility>

namespace tolvan::room {
namespace {

using protocol::RoomClientMessage;
using protocol::RoomServerMessage;
using namespace std::chrono_literals;

// Beyond this much waiting on the connection, lossy data and video frames are dropped.
constexpr qint64 kLossyQueueBytes = 256 * 1024;
constexpr qint64 kVideoQueueBytes = 1024 * 1024;
// Beyond this much reliable data waiting for a resume, the room ends: none of it may be lost.
constexpr qsizetype kHeldReliableBytes = 1024 * 1024;
// The pauses between attempts to resume, the last repeated until the resume window closes.
constexpr std::array kResumeBackoff{0ms, 250ms, 500ms, 1000ms, 2000ms};

// Two-way choice: a value other than screenShare becomes Camera.
TrackSource sourceOf(protocol::RoomTrackSource source) {
    return source == protocol::RoomTrackSource::screenShare ? TrackSource::ScreenShare : TrackSource::Camera;
}

RoomError errorFor(protocol::RoomRefusal refusal) {
    using R = protocol::RoomRefusal;
    // There is no default label, so a compiler can warn when a new refusal is added;
    // unsupportedVersion and invalidRequest break out to the protocolError below.
    switch (refusal) {
        case R::unauthorized:
            return RoomError(RoomError::Case::unauthorized);
        case R::notPermitted:
            return RoomError(RoomError::Case::notPermitted);
        case R::roomFull:
            return RoomError(RoomError::Case::cannotConnect, "the room is full");
        case R::joinTimeout:
            return RoomError(RoomError::Case::timedOut);
        case R::resumeRefused:
            return RoomError(RoomError::Case::connectionLost, "the server refused the resume");
        case R::unsupportedVersion:
        case R::invalidRequest:
            break;
    }
    return RoomError(RoomError::Case::protocolError, "the server refused a message");
}

RoomError errorFor(protocol::RoomLeaveReason reason) {
    // A shutdown, like a value outside the enum, ends as serverClosed.
    switch (reason) {
        case protocol::RoomLeaveReason::replaced:
            return RoomError(RoomError::Case::replaced);
        case protocol::RoomLeaveReason::removed:
            return RoomError(RoomError::Case::removed);
        case protocol::RoomLeaveReason::shutdown:
            break;
    }
    return RoomError(RoomError::Case::serverClosed);
}

}  // namespace

RoomConnection::RoomConnection(Room &room, Scheduler scheduler, std::chrono::milliseconds resumeWindow,
                               QList<QSslCertificate> extraCaCertificates)
    : m_room(room),
      m_schedule(std::move(scheduler)),
      m_resumeWindow(resumeWindow),
      m_extraCaCertificates(std::move(extraCaCertificates)) {}

RoomConnection::~RoomConnection() {
    // The callback bound to each encoder captures this, and the encoders are shared, so they can
    // outlive this object; unbinding comes first.
    for (auto &[sid, encoder] : m_publications) encoder->unbind();
    // The socket is also a QObject child, but children are deleted in ~QObject, after this class's
    // members are gone. Deleting it here keeps those members alive while it shuts down.
    delete m_socket;
}

template <class Call>
void RoomConnection::notify(Call &&call) {
    // The lock is held for the whole call, so setDelegate on another thread waits until a running
    // callback has ended and the old delegate can then be destroyed. The mutex is recursive, so a
    // delegate may call setDelegate from inside its own callback.
    const std::lock_guard lock(m_delegateMutex);
    if (m_delegate) call(*m_delegate);
}

void RoomConnection::setDelegate(RoomDelegate *delegate) {
    const std::lock_guard lock(m_delegateMutex);
    m_delegate = delegate;
}

std::optional<RoomParticipant> RoomConnection::localParticipant() const {
    const std::lock_guard lock(m_infoMutex);
    return m_local;
}

std::vector<RoomParticipant> RoomConnection::remoteParticipants() const {
    // The caller gets a snapshot without the track lists, in the order of m_remote; the event
    // thread can change the room right after the lock is released.
    const std::lock_guard lock(m_infoMutex);
    std::vector<RoomParticipant> participants;
    for (const auto &remote : m_remote) participants.push_back(remote.participant);
    return participants;
}

protocol::RoomPermissions RoomConnection::permissions() const {
    // Takes m_infoMutex, so a caller such as subscribe must not already hold it.
    const std::lock_guard lock(m_infoMutex);
    return m_permissions;
}

// MARK: the connection

void RoomConnection::open(QUrl url, QString token, async::OneShot<bool> joined) {
    // An object that has left idle never returns to it, so a second open fails its own result and
    // leaves the running connection alone.
    if (m_state != State::idle) {
        joined.fail(std::make_exception_ptr(RoomError(RoomError::Case::notConnected, "a room object joins once")));
        return;
    }
    m_url = std::move(url);
    m_token = std::move(token);
    m_joined = std::move(joined);
    m_state = State::connecting;
    openSocket();
}

void RoomConnection::openSocket() {
    // A resume attempt can find an older socket here. Its signals are cut off before abort, so its
    // end is not taken for a drop of the new connection, and deleteLater lets any of its code
    // still on the stack finish.
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
    }
    auto *socket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    // From here on the handlers below compare the socket they captured with m_socket, so a late
    // signal from a replaced socket does nothing.
    m_socket = socket;
    // One message may span several frames, so the message and the frame each get the limit.
    socket->setMaxAllowedIncomingMessageSize(protocol::RoomLimits::maxBinaryMessageBytes);
    socket->setMaxAllowedIncomingFrameSize(protocol::RoomLimits::maxBinaryMessageBytes);
    if (m_url.scheme() == QLatin1String("wss") && !m_extraCaCertificates.isEmpty()) {
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        // The extra certificates join the default authorities and do not replace them. The
        // configuration has to be in place before open starts the handshake.
        tls.addCaCertificates(m_extraCaCertificates);
        socket->setSslConfiguration(tls);
    }
    connect(socket, &QWebSocket::connected, this, [this, socket] { onConnected(socket); });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &t) { onText(socket, t); });
    connect(socket, &QWebSocket::binaryMessageReceived, this,
            [this, socket](const QByteArray &m) { onBinary(socket, m); });
    // Queued, because the socket can report its end from inside a send or flush. A direct call
    // would clear m_socket and change the state in the middle of the method that was sending.
    connect(socket, &QWebSocket::disconnected, this, [this, socket] { onDisconnected(socket); }, Qt::QueuedConnection);
    connect(socket, &QWebSocket::bytesWritten, this, [this, socket] {
        // Congestion starts above 1 MiB of waiting bytes in sendVideo and ends here at 512 KiB or
        // less. The gap keeps a queue hovering around one limit from stopping and restarting the
        // video over and over.
        if (socket != m_socket || socket->bytesToWrite() > kVideoQueueBytes / 2) return;
        for (auto &[sid, congested] : m_uplinkCongested) {
            if (!congested) continue;
            congested = false;
            // The frames dropped during congestion leave a hole that later frames cannot build on,
            // so each affected encoder is asked for a fresh start.
            if (const auto it = m_publications.find(sid); it != m_publications.end()) it->second->requestKeyframe();
        }
    });
    socket->open(QNetworkRequest(m_url));
}

void RoomConnection::onConnected(QWebSocket *socket) {
    if (socket != m_socket) return;
    RoomClientMessage::Join join{RoomClientMessage::protocolVersion, m_token.toStdString(), std::nullopt};
    // The resume key asks the server for the former place in the room; a first join goes out
    // without one. The state stays as it is until the server's answer reaches onJoined.
    if (m_state == State::reconnecting) join.resume = m_resumeKey;
    sendText(RoomClientMessage{join}.write());
}

void RoomConnection::sendText(const std::string &text) {
    // Without a socket the text is dropped silently, so callers that care check the state first.
    if (!m_socket) return;
    m_socket->sendTextMessage(QString::fromStdString(text));
    m_socket->flush();  // now, not at the next turn of the loop
}

void RoomConnection::onText(QWebSocket *socket, const QString &text) {
    if (socket != m_socket || m_state == State::closed) return;
    std::optional<RoomServerMessage> message;
    try {
        // The reader gets a view into this buffer, so it must stay alive while read runs.
        const QByteArray utf8 = text.toUtf8();
        message = RoomServerMessage::read(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
    } catch (const protocol::DecodingError &e) {
        const RoomError error(RoomError::Case::protocolError, e.what());
        // Before the join the error belongs to the caller waiting in m_joined; afterwards it goes
        // to the delegate through end. An unreadable text message ends the room, unlike an
        // unreadable video frame, which onBinary skips.
        if (m_state == State::connecting) return failJoin(error);
        return end(error);
    }
    handle(*message);
}

void RoomConnection::handle(const RoomServerMessage &message) {
    // The order of the branches matters: Joined, Refused and Leave are handled in whatever state
    // the room is in, and the plain state check after them shields the branches that follow. A
    // message type that needs a joined room belongs below that check.
    std::visit(
        [&](const auto &m) {
            using T = std::decay_t<decltype(m)>;
            using M = RoomServerMessage;
            if constexpr (std::is_same_v<T, M::Joined>) {
                onJoined(m);
            } else if constexpr (std::is_same_v<T, M::Refused>) {
                // The state gives the refusal its meaning: it fails the join, ends a resume as
                // connectionLost whatever the reason says, or ends a joined room with the mapped
                // reason.
                if (m_state == State::connecting) return failJoin(errorFor(m.reason));
                if (m_state == State::reconnecting) return end(RoomError(RoomError::Case::connectionLost, "resume refused"));
                end(errorFor(m.reason));
            } else if constexpr (std::is_same_v<T, M::Leave>) {
                end(errorFor(m.reason));
            } else if (m_state != State::connected) {
                return;  // nothing but the join answer before the join
            } else if constexpr (std::is_same_v<T, M::ParticipantJoined>) {
                addParticipant(m.participant, true);
            } else if constexpr (std::is_same_v<T, M::ParticipantLeft>) {
                removeParticipant(m.sid);
            } else if constexpr (std::is_same_v<T, M::TrackPublished>) {
                // The cid chosen by the publisher ties the answer to its request; from here on the
                // server's sid names the track.
                const auto it = m_pendingPublishes.find(m.cid);
                if (it == m_pendingPublishes.end()) {
                    // Its caller gave up waiting: a track nobody feeds must not stay in the room.
                    return sendText(RoomClientMessage{RoomClientMessage::UnpublishTrack{m.track.sid}}.write());
                }
                PendingPublish pending = std::move(it->second);
                m_pendingPublishes.erase(it);
                const std::string sid = m.track.sid;
                // Stored before bind, since sendVideo drops frames whose sid is not in this map.
                m_publications[sid] = pending.encoder;
                pending.encoder->bind(sid, [this, sid](QByteArray frame) {
                    // The encoder may call from another thread, so the frame is moved into a
                    // queued call and sent on the event thread. By then the track may be
                    // unpublished, which sendVideo checks again.
                    QMetaObject::invokeMethod(this, [this, sid, frame = std::move(frame)] { sendVideo(sid, frame); },
                                              Qt::QueuedConnection);
                });
                pending.published.complete({sid, pending.track});
            } else if constexpr (std::is_same_v<T, M::PublishRefused>) {
                const auto it = m_pendingPublishes.find(m.cid);
                if (it == m_pendingPublishes.end()) return;
                it->second.published.fail(std::make_exception_ptr(errorFor(m.reason)));
                m_pendingPublishes.erase(it);
            } else if constexpr (std::is_same_v<T, M::TrackAdded>) {
                // The publisher is copied out under the lock and subscribe runs after it, because
                // subscribe reads permissions(), which takes the same mutex and would deadlock. A
                // track of an unknown participant is ignored.
                std::optional<RoomParticipant> publisher;
                {
                    const std::lock_guard lock(m_infoMutex);
                    for (auto &remote : m_remote) {
                        if (remote.participant.sid != m.participant) continue;
                        remote.tracks.push_back(m.track);
                        publisher = remote.participant;
                    }
                }
                if (publisher) subscribe(*publisher, m.track);
            } else if constexpr (std::is_same_v<T, M::TrackRemoved>) {
                {
                    const std::lock_guard lock(m_infoMutex);
                    for (auto &remote : m_remote) {
                        std::erase_if(remote.tracks, [&](const auto &track) { return track.sid == m.sid; });
                    }
                }
                m_decoders.erase(m.sid);
            } else if constexpr (std::is_same_v<T, M::KeyframeRequested>) {
                if (const auto it = m_publications.find(m.sid); it != m_publications.end()) it->second->requestKeyframe();
            } else if constexpr (std::is_same_v<T, M::Data>) {
                const RoomParticipant from{m.fromSid, m.from};
                // This constructor copies the payload, so the delegate's data does not point into
                // the message.
                const QByteArray data(m.payload.data(), static_cast<qsizetype>(m.payload.size()));
                notify([&](RoomDelegate &d) { d.roomDidReceiveData(m_room, from, data, m.topic); });
            }
        },
        message.body);
}

void RoomConnection::onJoined(const RoomServerMessage::Joined &joined) {
    // Read before the state changes, as it decides between the first join and the resume path. A
    // Joined in another state is ignored.
    const bool resumed = m_state == State::reconnecting;
    if (m_state != State::connecting && !resumed) return;
    // Each answer brings the key for the next resume, so the old one is overwritten.
    m_resumeKey = joined.resume;
    m_attempt = 0;
    // For example, if a drop made the episode 2, its timers carry 2; this makes it 3, and
    // giveUp(2) then returns at once.
    ++m_episode;  // the resume window of a drop ends here
    {
        // Set before participants are added, since subscribe looks at canSubscribe.
        const std::lock_guard lock(m_infoMutex);
        m_local = RoomParticipant{joined.participant.sid, joined.participant.identity};
        m_permissions = joined.permissions;
    }
    if (!resumed) {
        // Those already in the room are not announced as connecting, but their tracks are still
        // subscribed, so the delegate can hear of tracks before the join result completes.
        for (const auto &info : joined.participants) addParticipant(info, false);
        // Set before the result completes, so a waiter woken on another thread already sees a
        // connected room.
        m_state = State::connected;
        m_joined->complete(true);
        m_joined.reset();
        return;
    }
    // Resumed: the room may have changed meanwhile. Streams start again from keyframes.
    std::vector<std::string> gone;
    {
        // The missing sids are only collected here; removeParticipant takes this mutex itself and
        // so runs later.
        const std::lock_guard lock(m_infoMutex);
        for (const auto &remote : m_remote) {
            const bool present = std::any_of(joined.participants.begin(), joined.participants.end(),
                                             [&](const auto &p) { return p.sid == remote.participant.sid; });
            if (!present) gone.push_back(remote.participant.sid);
        }
    }
    m_state = State::connected;
    // What was sent meanwhile goes first, in order.
    for (auto &held : std::exchange(m_held, {})) writeData(held);
    m_heldBytes = 0;
    for (const auto &sid : gone) removeParticipant(sid);
    for (const auto &info : joined.participants) {
        // The server's list replaces the stored one, and the old list is kept to compare. With A
        // and B known and B and C reported, A loses its decoder, B waits for a keyframe and C is
        // subscribed.
        std::vector<protocol::RoomTrackInfo> known;
        bool present = false;
        {
            const std::lock_guard lock(m_infoMutex);
            for (auto &remote : m_remote) {
                if (remote.participant.sid != info.sid) continue;
                present = true;
                known = remote.tracks;
                remote.tracks = info.tracks;
            }
        }
        if (!present) {
            addParticipant(info, true);
            continue;
        }
        for (const auto &track : known) {
            const bool kept = std::any_of(info.tracks.begin(), info.tracks.end(),
                                          [&](const auto &t) { return t.sid == track.sid; });
            if (!kept) m_decoders.erase(track.sid);
        }
        for (const auto &track : info.tracks) {
            if (const auto it = m_decoders.find(track.sid); it != m_decoders.end()) {
                it->second->awaitKeyframe();
            } else {
                subscribe({info.sid, info.identity}, track);
            }
        }
    }
    // Frames produced during the drop were discarded by sendVideo, so the published streams need a
    // new starting point as well.
    for (auto &[sid, encoder] : m_publications) encoder->requestKeyframe();
    // Last, so that the delegate has already been told who came and went.
    notify([&](RoomDelegate &d) { d.roomDidReconnect(m_room); });
}

void RoomConnection::addParticipant(const protocol::RoomParticipantInfo &info, bool announce) {
    const RoomParticipant participant{info.sid, info.identity};
    {
        // Recorded first, then announced, then subscribed: the delegate learns of a participant
        // before its tracks, and finds it in remoteParticipants() when it asks. The lock ends
        // before the call, as that getter takes it too.
        const std::lock_guard lock(m_infoMutex);
        m_remote.push_back({participant, info.tracks});
    }
    if (announce) notify([&](RoomDelegate &d) { d.roomParticipantDidConnect(m_room, participant); });
    for (const auto &track : info.tracks) subscribe(participant, track);
}

void RoomConnection::removeParticipant(const std::string &sid) {
    std::optional<RemoteParticipantState> removed;
    {
        const std::lock_guard lock(m_infoMutex);
        const auto it = std::find_if(m_remote.begin(), m_remote.end(), [&](const auto &r) { return r.participant.sid == sid; });
        if (it == m_remote.end()) return;
        // Moved out of the list so that decoders and delegate can be handled after the lock is
        // released. An unknown sid returned above without a call.
        removed = std::move(*it);
        m_remote.erase(it);
    }
    for (const auto &track : removed->tracks) m_decoders.erase(track.sid);
    notify([&](RoomDelegate &d) { d.roomParticipantDidDisconnect(m_room, removed->participant); });
}

void RoomConnection::subscribe(const RoomParticipant &publisher, const protocol::RoomTrackInfo &track) {
    // A track that already has a decoder is skipped, so a repeated announcement neither replaces
    // the decoder nor reaches the delegate twice.
    if (!permissions().canSubscribe || m_decoders.count(track.sid)) return;
    const auto codec = video::codecNamed(track.codec);
    if (!codec) {
        // Its frames find no decoder and are dropped; the delegate learns why nothing shows.
        const RemoteTrackPublication refused{track.sid, track.name, sourceOf(track.source),
                                             VideoCaptureOptions{track.width, track.height, track.maxFps}, nullptr,
                                             RoomError(RoomError::Case::unsupportedCodec, "codec " + track.codec)};
        notify([&](RoomDelegate &d) { d.roomDidSubscribeTrack(m_room, publisher, refused); });
        return;
    }
    auto remote = std::make_shared<RemoteVideoTrack>(track.sid);
    const std::string sid = track.sid;
    // The decoder and the publication share the remote track: one feeds it and the other hands it
    // to the delegate. The decoder's request for a keyframe is queued to the event thread, where
    // the track may have been removed or the connection lost meanwhile, hence the second check.
    m_decoders[sid] = std::make_unique<RemoteTrackDecoder>(remote, *codec, [this, sid] {
        QMetaObject::invokeMethod(
            this,
            [this, sid] {
                if (m_state == State::connected && m_decoders.count(sid)) {
                    sendText(RoomClientMessage{RoomClientMessage::RequestKeyframe{sid}}.write());
                }
            },
            Qt::QueuedConnection);
    });
    const RemoteTrackPublication publication{track.sid, track.name, sourceOf(track.source),
                                             VideoCaptureOptions{track.width, track.height, track.maxFps}, remote,
                                             std::nullopt};
    notify([&](RoomDelegate &d) { d.roomDidSubscribeTrack(m_room, publisher, publication); });
}

void RoomConnection::onBinary(QWebSocket *socket, const QByteArray &message) {
    if (socket != m_socket || m_state != State::connected) return;
    protocol::RoomVideoFrame frame;
    try {
        frame = protocol::RoomVideoFrame::read(std::string_view(message.constData(), static_cast<std::size_t>(message.size())));
    } catch (const protocol::DecodingError &) {
        // One unreadable frame costs that frame and not the room.
        return;
    }
    const auto it = m_decoders.find(frame.sid);
    // A frame may arrive for a track that was removed or has no usable codec; it finds no decoder
    // and is dropped. The decoder gets the whole message with the payload's offset.
    if (it != m_decoders.end()) it->second->push(message, frame.payloadOffset, frame.keyframe, frame.width, frame.height,
                                                  frame.timestampNs);
}

void RoomConnection::onDisconnected(QWebSocket *socket) {
    if (socket != m_socket) return;
    // Cleared first, so nothing below sends on a dead socket. The object itself lives until the
    // event loop deletes it, which is why errorString can still be read.
    m_socket = nullptr;
    socket->deleteLater();
    switch (m_state.load()) {
        case State::connecting:
            return failJoin(RoomError(RoomError::Case::cannotConnect, socket->errorString().toStdString()));
        case State::connected:
            return startResume();
        case State::reconnecting: {
            // The first attempt runs at once and raises m_attempt to 1, so its failure waits 250
            // ms, the next ones 500 and 1000 ms, and from the fourth on 2000 ms each.
            const auto pause = kResumeBackoff[std::min<std::size_t>(m_attempt, kResumeBackoff.size() - 1)];
            m_schedule(pause, [this, episode = m_episode] { attemptResume(episode); });
            return;
        }
        case State::idle:
        case State::closed:
            return;
    }
}

// MARK: resume

void RoomConnection::startResume() {
    // Set before the delegate is called, so reliable data it sends from that callback is held and
    // not dropped.
    m_state = State::reconnecting;
    ++m_episode;
    m_attempt = 0;
    // The flags described the queue of the lost socket, whose bytesWritten will not come again to
    // clear them.
    for (auto &[sid, congested] : m_uplinkCongested) congested = false;
    notify([&](RoomDelegate &d) { d.roomIsReconnecting(m_room); });
    // The window runs from the drop, and failed attempts do not extend it.
    m_schedule(m_resumeWindow, [this, episode = m_episode] { giveUp(episode); });
    attemptResume(m_episode);
}

void RoomConnection::attemptResume(int episode) {
    // A pending attempt may fire after the room has resumed, dropped again or ended; the episode
    // or the state then no longer matches.
    if (episode != m_episode || m_state != State::reconnecting) return;
    ++m_attempt;
    openSocket();
}

void RoomConnection::giveUp(int episode) {
    if (episode != m_episode || m_state != State::reconnecting) return;
    end(RoomError(RoomError::Case::connectionLost, "no resume within the window"));
}

// MARK: ending

void RoomConnection::failJoin(RoomError error) {
    // Used before the join has succeeded: the error goes to the caller's result and not to the
    // delegate. No resume timer exists yet, so the episode stays.
    m_state = State::closed;
    if (m_socket) {
        m_socket->disconnect(this);
        m_socket->abort();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    if (m_joined) m_joined->fail(std::make_exception_ptr(std::move(error)));
    m_joined.reset();
}

void RoomConnection::end(std::optional<RoomError> error) {
    // The first ending wins; later calls change nothing and the delegate hears no second error.
    if (m_state == State::closed) return;
    m_state = State::closed;
    // Makes pending resume timers stale.
    ++m_episode;
    if (m_socket) {
        // Handlers are cut off first, so this side's own close does not come back as a drop. close
        // rather than abort lets messages already written, such as Leave, still go out.
        m_socket->disconnect(this);
        m_socket->close();
        m_socket->flush();
        m_socket->deleteLater();
        m_socket = nullptr;
    }
    // The encoders are shared and may go on working after the map is cleared, so each is unbound
    // first.
    for (auto &[sid, encoder] : m_publications) encoder->unbind();
    m_publications.clear();
    for (auto &[cid, pending] : m_pendingPublishes) {
        // Callers still waiting for a publish answer would otherwise be left without a result.
        pending.published.fail(std::make_exception_ptr(RoomError(RoomError::Case::notConnected)));
    }
    m_pendingPublishes.clear();
    m_held.clear();
    m_heldBytes = 0;
    m_decoders.clear();
    {
        const std::lock_guard lock(m_infoMutex);
        m_remote.clear();
    }
    // Called after the cleanup, so the delegate sees a closed room without remote participants.
    // leave passes no error and so causes no call.
    if (error) notify([&](RoomDelegate &d) { d.roomDidDisconnect(m_room, *error); });
}

void RoomConnection::leave() {
    // Leaving early fails the pending join, so its caller is not left waiting. During a reconnect
    // no Leave message is sent and the room just closes locally.
    if (m_state == State::connecting) return failJoin(RoomError(RoomError::Case::notConnected, "left before joined"));
    if (m_state == State::connected && m_socket) sendText(RoomClientMessage{RoomClientMessage::Leave{}}.write());
    end(std::nullopt);
}

// MARK: sending

void RoomConnection::publish(std::string cid, std::shared_ptr<LocalVideoTrack> track,
                             std::shared_ptr<VideoTrackEncoder> encoder, async::OneShot<LocalTrackPublication> published) {
    if (m_state != State::connected) {
        published.fail(std::make_exception_ptr(RoomError(RoomError::Case::notConnected)));
        return;
    }
    // An encoder is bound to one sid at a time, so it is refused both when already published and
    // when its answer is still pending.
    const auto sameEncoder = [&](const auto &entry) { return entry.second == encoder; };
    const auto samePending = [&](const auto &entry) { return entry.second.encoder == encoder; };
    if (std::any_of(m_publications.begin(), m_publications.end(), sameEncoder) ||
        std::any_of(m_pendingPublishes.begin(), m_pendingPublishes.end(), samePending)) {
        published.fail(std::make_exception_ptr(RoomError(RoomError::Case::protocolError, "the track is published")));
        return;
    }
    const auto source = track->source() == TrackSource::ScreenShare ? protocol::RoomTrackSource::screenShare
                                                                      : protocol::RoomTrackSource::camera;
    const auto &options = track->options();
    // Built before the entry is stored, because the moves below empty track and encoder.
    sendText(RoomClientMessage{RoomClientMessage::PublishTrack{cid, track->name(), source, options.width,
                                                               options.height, options.maxFps,
                                                               std::string(video::nameOf(encoder->codec()))}}
                 .write());
    m_pendingPublishes[cid] = {std::move(track), std::move(encoder), std::move(published)};
}

// If the server accepts the track afterwards, handle finds no entry for the cid and unpublishes it
// at once.
void RoomConnection::forgetPublish(const std::string &cid) { m_pendingPublishes.erase(cid); }

void RoomConnection::unpublish(const std::string &sid) {
    const auto it = m_publications.find(sid);
    if (it == m_publications.end()) return;
    // Frames the encoder had already queued find the sid missing in sendVideo and are dropped.
    it->second->unbind();
    m_publications.erase(it);
    m_uplinkCongested.erase(sid);
    if (m_state == State::connected) sendText(RoomClientMessage{RoomClientMessage::UnpublishTrack{sid}}.write());
}

void RoomConnection::sendData(QByteArray data, std::string topic, bool reliable, std::vector<std::string> destinations) {
    OutgoingData outgoing{std::move(data), std::move(topic), reliable, std::move(destinations)};
    if (reliable && m_state == State::reconnecting) {
        // Payload bytes alone are counted, not topics or destinations. With 1000000 bytes held,
        // 48576 more just fit the limit of 1048576, and one byte beyond that ends the room.
        if (m_heldBytes + outgoing.data.size() > kHeldReliableBytes) {
            return end(RoomError(RoomError::Case::connectionLost, "too much data waiting for the resume"));
        }
        m_heldBytes += outgoing.data.size();
        m_held.push_back(std::move(outgoing));
        return;
    }
    if (m_state != State::connected || !m_socket) return;
    // Reliable data skips this check and is queued however much is waiting. Lossy data is dropped
    // above 262144 waiting bytes, and also whenever the room is not connected.
    if (!reliable && m_socket->bytesToWrite() > kLossyQueueBytes) return;
    writeData(outgoing);
}

void RoomConnection::writeData(const OutgoingData &outgoing) {
    sendText(RoomClientMessage{RoomClientMessage::SendData{
                                   outgoing.topic, outgoing.reliable, outgoing.destinations,
                                   std::string(outgoing.data.constData(), static_cast<std::size_t>(outgoing.data.size()))}}
                 .write());
}

void RoomConnection::sendVideo(const std::string &sid, const QByteArray &message) {
    // Frames arrive through queued calls, so the state and the publication may have changed since
    // the encoder produced them.
    if (m_state != State::connected || !m_socket || !m_publications.count(sid)) return;
    if (m_socket->bytesToWrite() > kVideoQueueBytes) {
        // Every frame up to the next keyframe would build on a lost one; ask for it once the
        // connection has drained.
        m_uplinkCongested[sid] = true;
        return;
    }
    // Once set, the flag drops frames even when the queue is back under 1 MiB, say at 700 KiB,
    // until the bytesWritten handler clears it at 512 KiB. A sid seen for the first time starts as
    // false.
    if (m_uplinkCongested[sid]) return;
    m_socket->sendBinaryMessage(message);
    m_socket->flush();
}

}  // namespace tolvan::room

#include "MediaRoom.h"

#include "media/RoomLimits.h"
#include "media/RoomVideoFrame.h"

#include <QRandomGenerator>

#include <algorithm>

namespace tolvan::mediaserver {
namespace {

using protocol::RoomServerMessage;

QString text(const RoomServerMessage &message) { return QString::fromStdString(message.write()); }

}  // namespace

std::string randomId(const char *prefix, std::size_t length) {
    static constexpr std::string_view kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string id = prefix;
    for (std::size_t i = 0; i < length; ++i) {
        id += kDigits[QRandomGenerator::system()->bounded(static_cast<quint32>(kDigits.size()))];
    }
    return id;
}

MediaRoom::MediaRoom(std::string name, async::Clock &clock) : m_name(std::move(name)), m_clock(clock) {}

MediaRoom::~MediaRoom() {
    for (const auto &[sid, requests] : m_keyframes) {
        if (requests.pending) m_clock.cancelTimer(requests.pending);
    }
    for (const auto &session : m_sessions) {
        if (session->resumeTimer) m_clock.cancelTimer(session->resumeTimer);
    }
}

ParticipantSession *MediaRoom::find(const std::string &identity) const {
    for (const auto &session : m_sessions) {
        if (session->identity() == identity) return session.get();
    }
    return nullptr;
}

ParticipantSession *MediaRoom::findBySid(const std::string &sid) const {
    for (const auto &session : m_sessions) {
        if (session->sid() == sid) return session.get();
    }
    return nullptr;
}

ParticipantSession *MediaRoom::publisherOf(const std::string &trackSid) const {
    for (const auto &session : m_sessions) {
        for (const auto &track : session->tracks()) {
            if (track.sid == trackSid) return session.get();
        }
    }
    return nullptr;
}

RoomServerMessage::Joined MediaRoom::joinedAnswer(const ParticipantSession &session, bool resumed) const {
    RoomServerMessage::Joined joined{m_name, session.info(), session.permissions(), {}, session.resumeKey(), resumed};
    for (const auto &other : m_sessions) {
        if (other.get() != &session) joined.participants.push_back(other->info(session.grant().canSubscribe));
    }
    return joined;
}

void MediaRoom::sendToOthers(const ParticipantSession &except, const RoomServerMessage &message) {
    const QString encoded = text(message);
    for (const auto &session : m_sessions) {
        if (session.get() != &except) session->sendReliable(encoded);
    }
}

void MediaRoom::subscribe(ParticipantSession &subscriber, const std::string &trackSid) {
    if (!subscriber.grant().canSubscribe) return;
    subscriber.subscriptions()[trackSid] = ParticipantSession::Subscription{};
}

ParticipantSession &MediaRoom::add(std::unique_ptr<ParticipantSession> added) {
    ParticipantSession &session = *added;
    m_sessions.push_back(std::move(added));
    session.sendReliable(text({joinedAnswer(session, false)}));
    sendToOthers(session, {RoomServerMessage::ParticipantJoined{session.info()}});
    for (const auto &other : m_sessions) {
        if (other.get() == &session) continue;
        for (const auto &track : other->tracks()) {
            subscribe(session, track.sid);
            if (session.grant().canSubscribe) askForKeyframe(track.sid);
        }
    }
    return session;
}

void MediaRoom::resume(ParticipantSession &session) {
    session.sendReliable(text({joinedAnswer(session, true)}));
    session.sendHeldData();
    for (auto &[trackSid, subscription] : session.subscriptions()) {
        subscription = ParticipantSession::Subscription{};
        askForKeyframe(trackSid);
    }
    for (const auto &track : session.tracks()) {
        for (const auto &other : m_sessions) {
            const auto it = other->subscriptions().find(track.sid);
            if (it != other->subscriptions().end()) it->second.waitingForKeyframe = true;
        }
        askForKeyframe(track.sid);
    }
}

void MediaRoom::remove(ParticipantSession &session) {
    if (session.resumeTimer) m_clock.cancelTimer(session.resumeTimer);
    for (const auto &track : session.tracks()) {
        if (const auto it = m_keyframes.find(track.sid); it != m_keyframes.end()) {
            if (it->second.pending) m_clock.cancelTimer(it->second.pending);
            m_keyframes.erase(it);
        }
        for (const auto &other : m_sessions) other->subscriptions().erase(track.sid);
    }
    const RoomServerMessage left{RoomServerMessage::ParticipantLeft{session.sid(), session.identity()}};
    const auto it = std::find_if(m_sessions.begin(), m_sessions.end(), [&](const auto &s) { return s.get() == &session; });
    if (it == m_sessions.end()) return;
    const std::unique_ptr<ParticipantSession> removed = std::move(*it);
    m_sessions.erase(it);
    const QString encoded = text(left);
    for (const auto &other : m_sessions) other->sendReliable(encoded);
}

void MediaRoom::publishTrack(ParticipantSession &publisher, const protocol::RoomClientMessage::PublishTrack &request) {
    if (!publisher.grant().canPublish) {
        publisher.sendReliable(text({RoomServerMessage::PublishRefused{request.cid, protocol::RoomRefusal::notPermitted}}));
        return;
    }
    if (publisher.tracks().size() >= protocol::RoomLimits::maxTracksPerParticipant) {
        publisher.sendReliable(text({RoomServerMessage::PublishRefused{request.cid, protocol::RoomRefusal::roomFull}}));
        return;
    }
    const protocol::RoomTrackInfo track{randomId("TR_"), request.name, request.source,
                                        request.width,   request.height, request.maxFps, request.codec};
    publisher.tracks().push_back(track);
    publisher.sendReliable(text({RoomServerMessage::TrackPublished{request.cid, track}}));
    const QString added = text({RoomServerMessage::TrackAdded{publisher.sid(), track}});
    for (const auto &other : m_sessions) {
        if (other.get() == &publisher || !other->grant().canSubscribe) continue;
        subscribe(*other, track.sid);  // the publisher's first frame is a keyframe
        other->sendReliable(added);
    }
}

void MediaRoom::unpublishTrack(ParticipantSession &publisher, const std::string &sid) {
    const auto erased = std::erase_if(publisher.tracks(), [&](const auto &track) { return track.sid == sid; });
    if (!erased) return;
    if (const auto it = m_keyframes.find(sid); it != m_keyframes.end()) {
        if (it->second.pending) m_clock.cancelTimer(it->second.pending);
        m_keyframes.erase(it);
    }
    const QString removed = text({RoomServerMessage::TrackRemoved{publisher.sid(), sid}});
    for (const auto &other : m_sessions) {
        if (other.get() == &publisher || !other->grant().canSubscribe) continue;
        other->subscriptions().erase(sid);
        other->sendReliable(removed);
    }
}

std::vector<ParticipantSession *> MediaRoom::routeData(ParticipantSession &sender,
                                                       const protocol::RoomClientMessage::SendData &data) {
    std::vector<ParticipantSession *> unreachable;
    if (!sender.grant().canPublishData) return unreachable;
    // The sender is stamped here, from its token: a participant cannot speak for another.
    const QString encoded = text({RoomServerMessage::Data{sender.identity(), sender.sid(), data.topic, data.reliable,
                                                          data.payload}});
    for (const auto &session : m_sessions) {
        if (session.get() == &sender) continue;  // never echoed
        if (!data.destinations.empty() &&
            std::find(data.destinations.begin(), data.destinations.end(), session->identity()) ==
                data.destinations.end()) {
            continue;
        }
        if (data.reliable) {
            if (!session->sendReliableData(encoded)) unreachable.push_back(session.get());
        } else {
            session->sendLossy(encoded);
        }
    }
    return unreachable;
}

void MediaRoom::relayFrame(ParticipantSession &publisher, const QByteArray &message) {
    if (!publisher.grant().canPublish) return;
    protocol::RoomVideoFrame frame;
    try {
        frame = protocol::RoomVideoFrame::read(std::string_view(message.constData(), message.size()));
    } catch (const protocol::DecodingError &) {
        return;
    }
    const bool ours = std::any_of(publisher.tracks().begin(), publisher.tracks().end(),
                                  [&](const auto &track) { return track.sid == frame.sid; });
    if (!ours) return;
    for (const auto &session : m_sessions) {
        if (session.get() != &publisher) session->sendVideo(frame.sid, message, frame.keyframe);
    }
}

void MediaRoom::requestKeyframe(ParticipantSession &subscriber, const std::string &trackSid) {
    const auto it = subscriber.subscriptions().find(trackSid);
    if (it == subscriber.subscriptions().end()) return;
    it->second.waitingForKeyframe = true;
    askForKeyframe(trackSid);
}

void MediaRoom::setMediaPaused(ParticipantSession &subscriber, bool paused) {
    if (subscriber.mediaPaused == paused) return;
    subscriber.mediaPaused = paused;
    if (paused) return;
    for (auto &[trackSid, subscription] : subscriber.subscriptions()) {
        subscription.waitingForKeyframe = true;
        askForKeyframe(trackSid);
    }
}

void MediaRoom::drained(ParticipantSession &subscriber) {
    if (subscriber.queuedBytes() > ParticipantSession::kVideoQueueBytes / 2) return;
    for (auto &[trackSid, subscription] : subscriber.subscriptions()) {
        if (!subscription.congested) continue;
        subscription.congested = false;
        askForKeyframe(trackSid);
    }
}

void MediaRoom::askForKeyframe(const std::string &trackSid) {
    KeyframeRequests &requests = m_keyframes[trackSid];
    if (requests.pending) return;  // one is on its way
    const auto now = m_clock.monotonicTime();
    if (!requests.last || now - *requests.last >= kKeyframeRequestInterval) {
        requests.last = now;
        sendKeyframeRequest(trackSid);
        return;
    }
    const auto wait = *requests.last + kKeyframeRequestInterval - now;
    requests.pending = m_clock.startTimer(wait, [this, trackSid] {
        const auto it = m_keyframes.find(trackSid);
        if (it == m_keyframes.end()) return;
        it->second.pending = 0;
        it->second.last = m_clock.monotonicTime();
        sendKeyframeRequest(trackSid);
    });
}

void MediaRoom::sendKeyframeRequest(const std::string &trackSid) {
    if (ParticipantSession *publisher = publisherOf(trackSid)) {
        publisher->sendReliable(text({RoomServerMessage::KeyframeRequested{trackSid}}));
    }
}

}  // namespace tolvan::mediaserver

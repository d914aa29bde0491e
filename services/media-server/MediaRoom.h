#pragma once
#include "ParticipantSession.h"
#include "async/Clock.h"
#include "media/RoomClientMessage.h"
#include "media/RoomServerMessage.h"

#include <QByteArray>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tolvan::mediaserver {

// One room: its participants, the tracks they publish, and the routing of data and video
// between them. Every participant subscribes to every other participant's tracks when its token
// lets it subscribe. The room relays bytes and never decodes them. Main thread only.
class MediaRoom {
public:
    // A track's publisher is asked for keyframes at most this often; a later request waits.
    static constexpr std::chrono::milliseconds kKeyframeRequestInterval{250};

    MediaRoom(std::string name, async::Clock &clock);
    ~MediaRoom();
    MediaRoom(const MediaRoom &) = delete;
    MediaRoom &operator=(const MediaRoom &) = delete;

    const std::string &name() const { return m_name; }
    std::size_t size() const { return m_sessions.size(); }
    ParticipantSession *find(const std::string &identity) const;
    ParticipantSession *findBySid(const std::string &sid) const;

    // Adds a session whose connection is attached: it gets its join answer, the others learn of
    // it, and the publishers of the tracks it now subscribes to are asked for keyframes.
    ParticipantSession &add(std::unique_ptr<ParticipantSession> session);
    // A session's connection was resumed: it gets the room as it is now, and everything it sends
    // or receives starts again from a keyframe.
    void resume(ParticipantSession &session);
    // Removes a session and tells the others. The session's connection is left to the caller.
    void remove(ParticipantSession &session);

    void publishTrack(ParticipantSession &publisher, const protocol::RoomClientMessage::PublishTrack &request);
    void unpublishTrack(ParticipantSession &publisher, const std::string &sid);
    // Returns the participants that cannot get reliable data any more (their queues are full):
    // they must end.
    std::vector<ParticipantSession *> routeData(ParticipantSession &sender,
                                                const protocol::RoomClientMessage::SendData &data);
    // A binary message of `publisher`; dropped unless it is a frame of one of its tracks.
    void relayFrame(ParticipantSession &publisher, const QByteArray &message);
    void requestKeyframe(ParticipantSession &subscriber, const std::string &trackSid);
    void setMediaPaused(ParticipantSession &subscriber, bool paused);
    // The session's queue went down: frames it lost are made good with a keyframe.
    void drained(ParticipantSession &subscriber);

private:
    struct KeyframeRequests {
        std::optional<std::chrono::steady_clock::time_point> last;
        async::Clock::TimerId pending = 0;
    };
    protocol::RoomServerMessage::Joined joinedAnswer(const ParticipantSession &session, bool resumed) const;
    void subscribe(ParticipantSession &subscriber, const std::string &trackSid);
    void askForKeyframe(const std::string &trackSid);
    void sendKeyframeRequest(const std::string &trackSid);
    void sendToOthers(const ParticipantSession &except, const protocol::RoomServerMessage &message);
    ParticipantSession *publisherOf(const std::string &trackSid) const;

    std::string m_name;
    async::Clock &m_clock;
    std::vector<std::unique_ptr<ParticipantSession>> m_sessions;  // in the order they joined
    std::map<std::string, KeyframeRequests> m_keyframes;          // by track sid
};

// A random id with `prefix`, as the server names participants, tracks and resume keys.
std::string randomId(const char *prefix, std::size_t length = 12);

}  // namespace tolvan::mediaserver

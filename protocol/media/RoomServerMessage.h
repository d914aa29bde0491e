#pragma once
#include "core/JsonCodec.h"
#include "media/RoomLeaveReason.h"
#include "media/RoomParticipantInfo.h"
#include "media/RoomPermissions.h"
#include "media/RoomRefusal.h"
#include "media/RoomTrackInfo.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvan::protocol {

// A JSON message from the room server to a participant; the member "type" names its kind.
//   joined            {room, participant, permissions, participants, resume, resumed}: the answer
//                     to a join; `participants` are the others with their tracks, `resume` the key
//                     that resumes this participant after its connection dropped
//   refused           {reason}: a join refused; the server closes the connection
//   participantJoined {participant}
//   participantLeft   {sid, identity}
//   trackPublished    {cid, track}: the answer to publishTrack
//   publishRefused    {cid, reason}
//   trackAdded        {participant, track}: `participant` is the publisher's sid
//   trackRemoved      {participant, sid}
//   keyframeRequested {sid}: to a track's publisher
//   data              {from, fromSid, topic, reliable, payload}: `from` is the sender's identity,
//                     stamped by the server
//   leave             {reason}: the server ends the connection
struct RoomServerMessage {
    struct Joined {
        std::string room;
        RoomParticipantInfo participant;
        RoomPermissions permissions;
        std::vector<RoomParticipantInfo> participants;
        std::string resume;
        bool resumed = false;
        friend bool operator==(const Joined &, const Joined &) = default;
    };
    struct Refused {
        RoomRefusal reason = RoomRefusal::invalidRequest;
        friend bool operator==(const Refused &, const Refused &) = default;
    };
    struct ParticipantJoined {
        RoomParticipantInfo participant;
        friend bool operator==(const ParticipantJoined &, const ParticipantJoined &) = default;
    };
    struct ParticipantLeft {
        std::string sid;
        std::string identity;
        friend bool operator==(const ParticipantLeft &, const ParticipantLeft &) = default;
    };
    struct TrackPublished {
        std::string cid;
        RoomTrackInfo track;
        friend bool operator==(const TrackPublished &, const TrackPublished &) = default;
    };
    struct PublishRefused {
        std::string cid;
        RoomRefusal reason = RoomRefusal::invalidRequest;
        friend bool operator==(const PublishRefused &, const PublishRefused &) = default;
    };
    struct TrackAdded {
        std::string participant;
        RoomTrackInfo track;
        friend bool operator==(const TrackAdded &, const TrackAdded &) = default;
    };
    struct TrackRemoved {
        std::string participant;
        std::string sid;
        friend bool operator==(const TrackRemoved &, const TrackRemoved &) = default;
    };
    struct KeyframeRequested {
        std::string sid;
        friend bool operator==(const KeyframeRequested &, const KeyframeRequested &) = default;
    };
    struct Data {
        std::string from;
        std::string fromSid;
        std::string topic;
        bool reliable = true;
        std::string payload;  // the bytes, not their text form
        friend bool operator==(const Data &, const Data &) = default;
    };
    struct Leave {
        RoomLeaveReason reason = RoomLeaveReason::removed;
        friend bool operator==(const Leave &, const Leave &) = default;
    };
    using Body = std::variant<Joined, Refused, ParticipantJoined, ParticipantLeft, TrackPublished, PublishRefused,
                              TrackAdded, TrackRemoved, KeyframeRequested, Data, Leave>;

    Body body;

    // Reads one text message. Throws DecodingError for anything but one of the messages above
    // within the limits of RoomLimits; unknown members are ignored.
    static RoomServerMessage read(std::string_view text);
    std::string write() const;

    friend bool operator==(const RoomServerMessage &, const RoomServerMessage &) = default;
};

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"
#include "media/RoomTrackSource.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tolvan::protocol {

// A JSON message from a participant to the room server; the member "type" names its kind.
//   join            {version, token, resume?}: the first message of a connection; `resume` is the
//                   key of the join answer that the client had before its connection dropped
//   publishTrack    {cid, name, source, width, height, maxFps, codec?}: answered by trackPublished with
//                   cid; `codec` names the compression of the track's frames ("h264"; absent: "vp8")
//   unpublishTrack  {sid}
//   data            {topic, reliable, destinations, payload}: payload base64url, destinations
//                   identities (none: everyone else)
//   requestKeyframe {sid}: a subscriber asks the track's publisher for a keyframe
//   leave           {}: the participant leaves; the server closes the connection
struct RoomClientMessage {
    static constexpr int protocolVersion = 1;

    struct Join {
        int version = protocolVersion;
        std::string token;
        std::optional<std::string> resume;
        friend bool operator==(const Join &, const Join &) = default;
    };
    struct PublishTrack {
        std::string cid;
        std::string name;
        RoomTrackSource source = RoomTrackSource::camera;
        int width = 0;
        int height = 0;
        int maxFps = 0;
        std::string codec = "h264";
        friend bool operator==(const PublishTrack &, const PublishTrack &) = default;
    };
    struct UnpublishTrack {
        std::string sid;
        friend bool operator==(const UnpublishTrack &, const UnpublishTrack &) = default;
    };
    struct SendData {
        std::string topic;
        bool reliable = true;
        std::vector<std::string> destinations;
        std::string payload;  // the bytes, not their text form
        friend bool operator==(const SendData &, const SendData &) = default;
    };
    struct RequestKeyframe {
        std::string sid;
        friend bool operator==(const RequestKeyframe &, const RequestKeyframe &) = default;
    };
    struct Leave {
        friend bool operator==(const Leave &, const Leave &) = default;
    };
    using Body = std::variant<Join, PublishTrack, UnpublishTrack, SendData, RequestKeyframe, Leave>;

    Body body;

    // Reads one text message. Throws DecodingError for anything but one of the messages above
    // within the limits of RoomLimits; unknown members are ignored.
    static RoomClientMessage read(std::string_view text);
    std::string write() const;

    friend bool operator==(const RoomClientMessage &, const RoomClientMessage &) = default;
};

}  // namespace tolvan::protocol

#include "media/RoomParticipantInfo.h"

#include "media/RoomFieldRules.h"
#include "media/RoomLimits.h"

namespace tolvan::protocol {

RoomParticipantInfo RoomParticipantInfo::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    RoomParticipantInfo info{roomfields::readId(r, "sid"), roomfields::readIdentity(r, "identity"),
                             r.required<std::vector<RoomTrackInfo>>("tracks")};
    if (info.tracks.size() > RoomLimits::maxTracksPerParticipant) {
        throw DecodingError(DecodingError::Kind::DataCorrupted, path.key("tracks"), "Too many tracks.");
    }
    return info;
}

Json RoomParticipantInfo::toJson() const {
    return ObjectWriter().add("sid", sid).add("identity", identity).add("tracks", tracks).take();
}

}  // namespace tolvan::protocol

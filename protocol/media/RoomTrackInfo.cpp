/*
 * Converts a track description between JSON and its struct, with the field rules and limits
 * applied on reading only.
 */
#include "media/RoomTrackInfo.h"

#include "media/RoomFieldRules.h"
#include "media/RoomLimits.h"

namespace tolvan::protocol {

RoomTrackInfo RoomTrackInfo::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    using namespace roomfields;
    // The values fill the struct by position, so this order must match its declaration. Width,
    // height and maxFps are all int, and a swap would go unnoticed by the compiler.
    return {readId(r, "sid"),
            readText(r, "name", RoomLimits::maxTrackNameLength),
            r.required<RoomTrackSource>("source"),
            readBounded(r, "width", RoomLimits::maxVideoDimension),
            readBounded(r, "height", RoomLimits::maxVideoDimension),
            readBounded(r, "maxFps", 240),
            readCodec(r, "codec")};
}

Json RoomTrackInfo::toJson() const {
    return ObjectWriter()
        .add("sid", sid)
        .add("name", name)
        .add("source", source)
        .add("width", width)
        .add("height", height)
        .add("maxFps", maxFps)
        .add("codec", codec)
        .take();
}

}  // namespace tolvan::protocol

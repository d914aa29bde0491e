/*
 * Maps a display to JSON and back and hashes it in agreement with the defaulted equality. The
 * reader fills the struct by position, so pixelWidth must stay ahead of pixelHeight.
 */
#include "core/RemoteDisplay.h"

#include "core/Hashing.h"

namespace tolvan::protocol {

RemoteDisplay RemoteDisplay::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::uint32_t>("displayID"), r.required<std::string>("name"),
            r.required<std::int64_t>("pixelWidth"), r.required<std::int64_t>("pixelHeight"),
            r.required<double>("scaleFactor"),      r.required<bool>("isMain")};
}

Json RemoteDisplay::toJson() const {
    return ObjectWriter()
        .add("displayID", displayID)
        .add("name", name)
        .add("pixelWidth", pixelWidth)
        .add("pixelHeight", pixelHeight)
        .add("scaleFactor", scaleFactor)
        .add("isMain", isMain)
        .take();
}

}  // namespace tolvan::protocol

std::size_t std::hash<tolvan::protocol::RemoteDisplay>::operator()(
    const tolvan::protocol::RemoteDisplay &d) const noexcept {
    // 0.0 and -0.0 are equal, so they must hash alike.
    const double scale = d.scaleFactor == 0.0 ? 0.0 : d.scaleFactor;
    // Every field enters the hash, not just displayID: a display whose size has changed is a
    // different key in a hashed container and is not found under its old value.
    return tolvan::protocol::hashValues(d.displayID, d.name, d.pixelWidth, d.pixelHeight, scale, d.isMain);
}

/*
 * Reads and writes a pointer target; both fractions are floats filled by position, so swapping
 * their reads would compile and exchange the axes.
 */
#include "core/PointerTarget.h"

namespace tolvan::protocol {

PointerTarget PointerTarget::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<float>("normalizedX"), r.required<float>("normalizedY"), r.required<std::uint32_t>("displayID")};
}

Json PointerTarget::toJson() const {
    return ObjectWriter()
        .add("normalizedX", normalizedX)
        .add("normalizedY", normalizedY)
        .add("displayID", displayID)
        .take();
}

}  // namespace tolvan::protocol

#include "core/DisplaySelection.h"

namespace tolvan::protocol {

DisplaySelection DisplaySelection::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::uint32_t>("displayID")};
}

Json DisplaySelection::toJson() const {
    return ObjectWriter().add("displayID", displayID).take();
}

}  // namespace tolvan::protocol

#include "core/DisplayCatalog.h"

namespace tolvan::protocol {

DisplayCatalog DisplayCatalog::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::vector<RemoteDisplay>>("displays"), r.required<std::vector<RemoteDesktop>>("desktops"),
            r.required<std::uint32_t>("activeDisplayID")};
}

Json DisplayCatalog::toJson() const {
    return ObjectWriter()
        .add("displays", displays)
        .add("desktops", desktops)
        .add("activeDisplayID", activeDisplayID)
        .take();
}

}  // namespace tolvan::protocol

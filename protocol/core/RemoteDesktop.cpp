/*
 * Builds a desktop's text id, maps its fields to JSON and back, and hashes the same fields that
 * the defaulted equality compares.
 */
#include "core/RemoteDesktop.h"

#include "core/Hashing.h"

namespace tolvan::protocol {

// Leaves out name and isActive, so a desktop keeps its id when it is renamed or shown, although it
// then compares unequal to its earlier value.
std::string RemoteDesktop::id() const {
    return std::to_string(displayID) + "-" + std::to_string(index);
}

RemoteDesktop RemoteDesktop::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::uint32_t>("displayID"), r.required<std::int64_t>("index"), r.required<std::string>("name"),
            r.required<bool>("isActive")};
}

Json RemoteDesktop::toJson() const {
    return ObjectWriter()
        .add("displayID", displayID)
        .add("index", index)
        .add("name", name)
        .add("isActive", isActive)
        .take();
}

}  // namespace tolvan::protocol

std::size_t std::hash<tolvan::protocol::RemoteDesktop>::operator()(
    const tolvan::protocol::RemoteDesktop &d) const noexcept {
    return tolvan::protocol::hashValues(d.displayID, d.index, d.name, d.isActive);
}

#include "core/HostConnectionHistory.h"

namespace tolvan::protocol {

HostConnectionHistory::Entry HostConnectionHistory::Entry::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::int64_t>("cursor"), r.required<Uuid>("sessionId"), r.required<Uuid>("deviceId"),
            r.required<std::string>("displayName"), r.required<std::int64_t>("createdAtMs")};
}

Json HostConnectionHistory::Entry::toJson() const {
    return ObjectWriter()
        .add("cursor", cursor)
        .add("sessionId", sessionId)
        .add("deviceId", deviceId)
        .add("displayName", displayName)
        .add("createdAtMs", createdAtMs)
        .take();
}

HostConnectionHistory HostConnectionHistory::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::vector<Entry>>("sessions"), r.optional<std::int64_t>("nextCursor")};
}

}  // namespace tolvan::protocol

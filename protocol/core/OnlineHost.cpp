/*
 * Turns host records and the list that wraps them into JSON and back under the same member names,
 * and compares two hosts. Both readers fill their struct by position, so the order of the reads
 * must follow the order in which the header declares the fields.
 */
#include "core/OnlineHost.h"

#include "core/TextEquivalence.h"

namespace tolvan::protocol {

OnlineHost OnlineHost::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("hostDeviceId"), r.required<std::string>("displayName"),
            r.required<ServiceDate>("lastSeenAt"), r.optional<Url>("endpoint"), r.optional<bool>("isBusy")};
}

Json OnlineHost::toJson() const {
    return ObjectWriter()
        .add("hostDeviceId", hostDeviceId)
        .add("displayName", displayName)
        .add("lastSeenAt", lastSeenAt)
        .add("endpoint", endpoint)
        .add("isBusy", isBusy)
        .take();
}

// A display name written with one accented code point equals the same name written as letter plus
// combining mark. An isBusy of none stays unequal to false.
bool operator==(const OnlineHost &a, const OnlineHost &b) {
    return a.hostDeviceId == b.hostDeviceId && canonicallyEqual(a.displayName, b.displayName) &&
           a.lastSeenAt == b.lastSeenAt && a.endpoint == b.endpoint && a.isBusy == b.isBusy;
}

OnlineHostsResponse OnlineHostsResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::vector<OnlineHost>>("hosts")};
}

Json OnlineHostsResponse::toJson() const {
    return ObjectWriter().add("hosts", hosts).take();
}

}  // namespace tolvan::protocol

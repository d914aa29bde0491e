/*
 * Reads, writes and compares pairing records and reduces one to a listed host. The reader fills
 * the struct by position, and since id and hostDeviceId have the same type, swapping their two
 * reads would still compile and exchange the identities.
 */
#include "core/PairedMac.h"

#include "core/TextEquivalence.h"

namespace tolvan::protocol {

OnlineHost PairedMac::onlineHost() const {
    // The two empty values are endpoint and isBusy, in that order: a pairing record says nothing
    // about either, whatever isOnline holds.
    return {hostDeviceId, displayName, lastSeenAt, std::nullopt, std::nullopt};
}

PairedMac PairedMac::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("id"),
            r.required<Uuid>("hostDeviceId"),
            r.required<std::string>("displayName"),
            r.required<ServiceDate>("lastSeenAt"),
            r.required<bool>("isOnline"),
            r.required<std::string>("state")};
}

Json PairedMac::toJson() const {
    return ObjectWriter()
        .add("id", id)
        .add("hostDeviceId", hostDeviceId)
        .add("displayName", displayName)
        .add("lastSeenAt", lastSeenAt)
        .add("isOnline", isOnline)
        .add("state", state)
        .take();
}

bool operator==(const PairedMac &a, const PairedMac &b) {
    return a.id == b.id && a.hostDeviceId == b.hostDeviceId && canonicallyEqual(a.displayName, b.displayName) &&
           a.lastSeenAt == b.lastSeenAt && a.isOnline == b.isOnline && canonicallyEqual(a.state, b.state);
}

}  // namespace tolvan::protocol

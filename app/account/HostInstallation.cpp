/*
 * Maps a host installation to and from a JSON object. Both directions must keep the same two keys,
 * or stored installations no longer read back.
 */
#include "account/HostInstallation.h"

namespace tolvan::account {

HostInstallation HostInstallation::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<protocol::Uuid>("hostDeviceId"), r.required<std::string>("credential")};
}

protocol::Json HostInstallation::toJson() const {
    return protocol::ObjectWriter().add("hostDeviceId", hostDeviceId).add("credential", credential).take();
}

}  // namespace tolvan::account

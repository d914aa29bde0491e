/*
 * Maps a directory entry to and from its cached JSON. The id's key is "hostDeviceID" with a
 * capital D, unlike the "hostDeviceId" of HostInstallation, so the two forms are not
 * interchangeable.
 */
#include "account/RegisteredHostEndpoint.h"

namespace tolvan::account {

using protocol::Json;

RegisteredHostEndpoint RegisteredHostEndpoint::fromJson(const Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<protocol::Url>("url"), r.required<protocol::Uuid>("hostDeviceID"),
            r.required<std::string>("displayName")};
}

Json RegisteredHostEndpoint::toJson() const {
    return protocol::ObjectWriter().add("url", url).add("hostDeviceID", hostDeviceID).add("displayName", displayName).take();
}

}  // namespace tolvan::account

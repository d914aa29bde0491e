/*
 * Converts a ClientInstallation to and from a JSON object; both directions must use the same two
 * keys, or records already saved would no longer load.
 */
#include "account/ClientInstallation.h"

namespace tolvan::account {

ClientInstallation ClientInstallation::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<protocol::Uuid>("clientDeviceId"), r.required<std::string>("credential")};
}

protocol::Json ClientInstallation::toJson() const {
    return protocol::ObjectWriter().add("clientDeviceId", clientDeviceId).add("credential", credential).take();
}

}  // namespace tolvan::account

#include "core/SessionRequest.h"

namespace tolvan::protocol {

SessionRequest SessionRequest::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("hostDeviceId")};
}

Json SessionRequest::toJson() const {
    return ObjectWriter().add("hostDeviceId", hostDeviceId).take();
}

Json PairedSessionRequest::toJson() const {
    return ObjectWriter().add("hostDeviceId", hostDeviceId).add("pairGrant", pairGrant).take();
}

}  // namespace tolvan::protocol

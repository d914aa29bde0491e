#include "core/HostEnrollmentRequest.h"

namespace tolvan::protocol {

HostEnrollmentRequest HostEnrollmentRequest::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::string>("displayName")};
}

Json HostEnrollmentRequest::toJson() const {
    return ObjectWriter().add("displayName", displayName).take();
}

HostEnrollmentResponse HostEnrollmentResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("hostDeviceId"), r.required<std::string>("credential")};
}

Json HostEnrollmentResponse::toJson() const {
    return ObjectWriter().add("hostDeviceId", hostDeviceId).add("credential", credential).take();
}

}  // namespace tolvan::protocol

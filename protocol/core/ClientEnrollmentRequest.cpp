#include "core/ClientEnrollmentRequest.h"

namespace tolvan::protocol {

ClientEnrollmentRequest ClientEnrollmentRequest::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::string>("displayName")};
}

Json ClientEnrollmentRequest::toJson() const {
    return ObjectWriter().add("displayName", displayName).take();
}

ClientEnrollmentResponse ClientEnrollmentResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("clientDeviceId"), r.required<std::string>("credential")};
}

Json ClientEnrollmentResponse::toJson() const {
    return ObjectWriter().add("clientDeviceId", clientDeviceId).add("credential", credential).take();
}

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// Body of a host's enrolment at its own control plane.
struct HostEnrollmentRequest {
    std::string displayName;

    static HostEnrollmentRequest fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

// The host's identity at its control plane, answered to an enrolment or an installation recovery.
struct HostEnrollmentResponse {
    Uuid hostDeviceId;
    std::string credential;

    static HostEnrollmentResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

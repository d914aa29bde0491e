#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// Body of a controller's enrolment at a host's control plane.
struct ClientEnrollmentRequest {
    std::string displayName;

    static ClientEnrollmentRequest fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

// The controller's identity at that control plane.
struct ClientEnrollmentResponse {
    Uuid clientDeviceId;
    std::string credential;

    static ClientEnrollmentResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

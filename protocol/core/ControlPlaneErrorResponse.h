#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// The body of a control-plane answer with a failure status.
struct ControlPlaneErrorResponse {
    std::string reason;

    static ControlPlaneErrorResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// The state of moving a host from a previous account. `status` is the control plane's own word.
struct HostTransferResponse {
    std::string status;
    std::string previousOwnerId;

    static HostTransferResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

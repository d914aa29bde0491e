#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// A controller asks a control plane for a session with a host.
struct SessionRequest {
    Uuid hostDeviceId;

    static SessionRequest fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

// A controller asks for a session with a Mac paired with it, presenting the account service's
// grant for that pairing. Only ever sent, so it has no reader.
struct PairedSessionRequest {
    Uuid hostDeviceId;
    std::string pairGrant;

    Json toJson() const;
};

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::account {

// Permission to connect to one paired Mac: an opaque grant for its control plane and the
// endpoint to reach it at.
struct RemotePairGrant {
    std::string grant;
    protocol::Url endpoint;

    static RemotePairGrant fromJson(const protocol::Json &value, const protocol::JsonPath &path);
};

}  // namespace tolvan::account

#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// The answer to ending a session. `state` is the control plane's own word.
struct SessionEndResponse {
    Uuid sessionId;
    std::string state;

    static SessionEndResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

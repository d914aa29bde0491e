#pragma once
#include "core/JsonCodec.h"

#include <optional>
#include <string>

namespace tolvan::account {

// One pairing between the Mac that asked and another Mac. `state` is passed through as the
// account service names it ("accepted", "incoming", ...).
struct RemotePairRecord {
    protocol::Uuid id;
    protocol::Uuid hostDeviceId;  // the other Mac
    std::string displayName;
    std::string peerUid;  // the other Mac owner's account user id
    std::string state;
    std::optional<protocol::Url> endpoint;

    static RemotePairRecord fromJson(const protocol::Json &value, const protocol::JsonPath &path);
    friend bool operator==(const RemotePairRecord &, const RemotePairRecord &) = default;
};

}  // namespace tolvan::account

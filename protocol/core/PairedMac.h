#pragma once
#include "core/JsonCodec.h"
#include "core/OnlineHost.h"

#include <string>

namespace tolvan::protocol {

// A Mac paired with this host. The pairing's `id` is also the record's identity.
struct PairedMac {
    Uuid id;
    Uuid hostDeviceId;
    std::string displayName;
    ServiceDate lastSeenAt;
    bool isOnline = false;
    std::string state;  // the control plane's word, for example "accepted" or "incoming"

    // The paired Mac as a listed host: its own device id, name and last-seen time, with no endpoint
    // and no busy flag. The pairing id, online flag and state are not carried over.
    OnlineHost onlineHost() const;

    static PairedMac fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    // Field by field; strings under Unicode canonical equivalence.
    friend bool operator==(const PairedMac &a, const PairedMac &b);
};

}  // namespace tolvan::protocol

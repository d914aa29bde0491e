#pragma once
#include "core/JsonCodec.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvan::protocol {

// A host as a control plane lists it; identified by its device id.
struct OnlineHost {
    Uuid hostDeviceId;
    std::string displayName;
    ServiceDate lastSeenAt;
    std::optional<Url> endpoint;
    std::optional<bool> isBusy;  // none when not known, which differs from false

    Uuid id() const { return hostDeviceId; }

    static OnlineHost fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    // Field by field; the display name under Unicode canonical equivalence.
    friend bool operator==(const OnlineHost &a, const OnlineHost &b);
};

// The control plane's list of hosts; "hosts" is required.
struct OnlineHostsResponse {
    std::vector<OnlineHost> hosts;

    static OnlineHostsResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"

#include <string>

namespace tolvan::protocol {

// A host's new media route: its public and private IPv4 addresses as text.
struct LiveKitRouteRequest {
    Uuid hostDeviceId;
    std::string publicIPv4;
    std::string privateIPv4;

    static LiveKitRouteRequest fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

// Whether applying the route restarted the media server.
struct LiveKitRouteResponse {
    bool restarted = false;

    static LiveKitRouteResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

#pragma once
#include "core/JsonCodec.h"
#include "core/RequestRoute.h"

#include <optional>
#include <string>

namespace tolvan::protocol {

// A granted session: what the controller gets for its session request and what the host finds
// as its pending session.
struct SessionConnection {
    Uuid sessionId;
    std::string liveKitURL;  // the media server URL; the client swaps in the resolved one
    std::string accessToken;
    std::optional<Uuid> clientDeviceId;
    std::optional<std::string> clientDisplayName;
    std::optional<std::string> sessionCredential;  // presented again when the session is ended
    std::optional<RequestRoute> requestRoute;       // in the host's status; none: the public route

    bool cameDirect() const { return requestRoute == RequestRoute::direct; }

    static SessionConnection fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

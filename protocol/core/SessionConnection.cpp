#include "core/SessionConnection.h"

namespace tolvan::protocol {

SessionConnection SessionConnection::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("sessionId"),
            r.required<std::string>("liveKitURL"),
            r.required<std::string>("accessToken"),
            r.optional<Uuid>("clientDeviceId"),
            r.optional<std::string>("clientDisplayName"),
            r.optional<std::string>("sessionCredential"),
            r.optional<RequestRoute>("requestRoute")};
}

Json SessionConnection::toJson() const {
    return ObjectWriter()
        .add("sessionId", sessionId)
        .add("liveKitURL", liveKitURL)
        .add("accessToken", accessToken)
        .add("clientDeviceId", clientDeviceId)
        .add("clientDisplayName", clientDisplayName)
        .add("sessionCredential", sessionCredential)
        .add("requestRoute", requestRoute)
        .take();
}

}  // namespace tolvan::protocol

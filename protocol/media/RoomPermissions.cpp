#include "media/RoomPermissions.h"

namespace tolvan::protocol {

RoomPermissions RoomPermissions::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<bool>("canPublish"), r.required<bool>("canSubscribe"), r.required<bool>("canPublishData")};
}

Json RoomPermissions::toJson() const {
    return ObjectWriter()
        .add("canPublish", canPublish)
        .add("canSubscribe", canSubscribe)
        .add("canPublishData", canPublishData)
        .take();
}

}  // namespace tolvan::protocol

/*
 * Reads and writes a host's route request and the reply to it. All members are required, and the
 * addresses are taken as plain strings without a check of their format.
 */
#include "core/LiveKitRouteRequest.h"

namespace tolvan::protocol {

LiveKitRouteRequest LiveKitRouteRequest::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    // The values fill the fields in declaration order; swapping the two address strings would
    // still compile.
    return {r.required<Uuid>("hostDeviceId"), r.required<std::string>("publicIPv4"),
            r.required<std::string>("privateIPv4")};
}

Json LiveKitRouteRequest::toJson() const {
    return ObjectWriter()
        .add("hostDeviceId", hostDeviceId)
        .add("publicIPv4", publicIPv4)
        .add("privateIPv4", privateIPv4)
        .take();
}

LiveKitRouteResponse LiveKitRouteResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<bool>("restarted")};
}

Json LiveKitRouteResponse::toJson() const {
    return ObjectWriter().add("restarted", restarted).take();
}

}  // namespace tolvan::protocol

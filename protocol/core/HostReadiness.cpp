#include "core/HostReadiness.h"

namespace tolvan::protocol {

HostReadiness HostReadiness::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<PermissionState>("screenCapture"), r.required<PermissionState>("accessibility"),
            r.required<PermissionState>("launchAtLogin"), r.required<bool>("controlPlaneReachable"),
            r.required<bool>("transportReachable")};
}

Json HostReadiness::toJson() const {
    return ObjectWriter()
        .add("screenCapture", screenCapture)
        .add("accessibility", accessibility)
        .add("launchAtLogin", launchAtLogin)
        .add("controlPlaneReachable", controlPlaneReachable)
        .add("transportReachable", transportReachable)
        .take();
}

}  // namespace tolvan::protocol

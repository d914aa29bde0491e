#include "core/ControllerDeviceProfile.h"

namespace tolvan::protocol {

ControllerDeviceProfile ControllerDeviceProfile::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<ControllerDeviceFamily>("family"), r.required<std::string>("displayName")};
}

Json ControllerDeviceProfile::toJson() const {
    return ObjectWriter().add("family", family).add("displayName", displayName).take();
}

}  // namespace tolvan::protocol

#include "core/ControlPlaneErrorResponse.h"

namespace tolvan::protocol {

ControlPlaneErrorResponse ControlPlaneErrorResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::string>("reason")};
}

Json ControlPlaneErrorResponse::toJson() const {
    return ObjectWriter().add("reason", reason).take();
}

}  // namespace tolvan::protocol

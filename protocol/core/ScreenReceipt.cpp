#include "core/ScreenReceipt.h"

namespace tolvan::protocol {

ScreenReceipt ScreenReceipt::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::string>("trackSID"), r.required<std::uint64_t>("frameNumber")};
}

Json ScreenReceipt::toJson() const {
    return ObjectWriter().add("trackSID", trackSID).add("frameNumber", frameNumber).take();
}

}  // namespace tolvan::protocol

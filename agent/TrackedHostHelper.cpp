#include "TrackedHostHelper.h"

namespace tolvan::agent {

TrackedHostHelper TrackedHostHelper::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<std::int32_t>("pid"), r.required<std::string>("executablePath")};
}

protocol::Json TrackedHostHelper::toJson() const {
    return protocol::ObjectWriter().add("pid", pid).add("executablePath", executablePath).take();
}

}  // namespace tolvan::agent

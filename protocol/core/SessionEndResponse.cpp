#include "core/SessionEndResponse.h"

namespace tolvan::protocol {

SessionEndResponse SessionEndResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<Uuid>("sessionId"), r.required<std::string>("state")};
}

Json SessionEndResponse::toJson() const {
    return ObjectWriter().add("sessionId", sessionId).add("state", state).take();
}

}  // namespace tolvan::protocol

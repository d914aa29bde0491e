#include "core/HostConnectionState.h"

#include <string>
#include <vector>

namespace tolvan::protocol {
namespace {

// In the order of HostConnectionState::Kind.
const std::vector<std::string_view> &caseNames() {
    static const std::vector<std::string_view> names{"offline",      "connecting",  "waitingForApproval",
                                                     "connected",    "viewOnly",    "permissionRequired",
                                                     "reconnecting", "disconnected"};
    return names;
}

}  // namespace

HostConnectionState HostConnectionState::fromJson(const Json &value, const JsonPath &path) {
    const std::size_t index = keyedCase(value, path, "HostConnectionState", caseNames());
    const std::string_view name = caseNames()[index];
    // The payload must be an object for the payload-free cases too; their members are ignored.
    const ObjectReader payload = keyedFields(value, path, name);
    switch (static_cast<Kind>(index)) {
        case Kind::reconnecting:
            return reconnecting(payload.required<std::int64_t>("attempt"));
        case Kind::disconnected:
            return disconnected(payload.optional<SessionError>("reason"));
        default:
            return HostConnectionState(static_cast<Kind>(index));
    }
}

Json HostConnectionState::toJson() const {
    ObjectWriter payload;
    if (m_kind == Kind::reconnecting) payload.add("attempt", m_attempt);
    if (m_kind == Kind::disconnected) payload.add("reason", m_reason);
    Json out = Json::object();
    out[std::string(caseNames()[static_cast<std::size_t>(m_kind)])] = payload.take();
    return out;
}

}  // namespace tolvan::protocol

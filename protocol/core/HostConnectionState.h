#pragma once
#include "core/JsonCodec.h"
#include "core/SessionError.h"

#include <cstdint>
#include <optional>

namespace tolvan::protocol {

// The state of a connection between a controller and a host. JSON: an object with exactly one
// member named after the case, holding an empty object, {"attempt": n} for reconnecting, or
// {"reason": "..."} (empty when no reason is known) for disconnected.
class HostConnectionState {
public:
    enum class Kind {
        offline,
        connecting,
        waitingForApproval,
        connected,
        viewOnly,
        permissionRequired,
        reconnecting,
        disconnected
    };

    static HostConnectionState offline() { return HostConnectionState(Kind::offline); }
    static HostConnectionState connecting() { return HostConnectionState(Kind::connecting); }
    static HostConnectionState waitingForApproval() { return HostConnectionState(Kind::waitingForApproval); }
    static HostConnectionState connected() { return HostConnectionState(Kind::connected); }
    static HostConnectionState viewOnly() { return HostConnectionState(Kind::viewOnly); }
    static HostConnectionState permissionRequired() { return HostConnectionState(Kind::permissionRequired); }
    // `attempt` counts the attempts of this reconnection.
    static HostConnectionState reconnecting(std::int64_t attempt) {
        HostConnectionState s(Kind::reconnecting);
        s.m_attempt = attempt;
        return s;
    }
    static HostConnectionState disconnected(std::optional<SessionError> reason = std::nullopt) {
        HostConnectionState s(Kind::disconnected);
        s.m_reason = reason;
        return s;
    }

    Kind kind() const { return m_kind; }
    // The attempt number of a reconnecting state; 0 for every other case.
    std::int64_t attempt() const { return m_attempt; }
    // The reason of a disconnected state, when one is known; none for every other case.
    std::optional<SessionError> reason() const { return m_reason; }

    static HostConnectionState fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    // Same case and same payload; the payload of the other cases is always empty.
    friend bool operator==(const HostConnectionState &, const HostConnectionState &) = default;

private:
    explicit HostConnectionState(Kind kind) : m_kind(kind) {}

    Kind m_kind;
    std::int64_t m_attempt = 0;
    std::optional<SessionError> m_reason;
};

}  // namespace tolvan::protocol

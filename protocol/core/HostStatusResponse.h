#pragma once
#include "core/JsonCodec.h"
#include "core/PairedMac.h"
#include "core/SessionConnection.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvan::protocol {

// What a host learns when it polls its control plane. Every field is optional.
struct HostStatusResponse {
    std::optional<SessionConnection> pendingSession;
    std::optional<std::string> pairCode;
    std::optional<std::vector<PairedMac>> pairedMacs;
    // The sessions the control plane still authorises. An empty list (end every session) differs
    // from none (no statement), so the two are kept apart.
    std::optional<std::vector<Uuid>> authorizedSessionIds;

    static HostStatusResponse fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

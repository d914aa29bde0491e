#include "core/HostStatusResponse.h"

namespace tolvan::protocol {

HostStatusResponse HostStatusResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.optional<SessionConnection>("pendingSession"), r.optional<std::string>("pairCode"),
            r.optional<std::vector<PairedMac>>("pairedMacs"), r.optional<std::vector<Uuid>>("authorizedSessionIds")};
}

Json HostStatusResponse::toJson() const {
    return ObjectWriter()
        .add("pendingSession", pendingSession)
        .add("pairCode", pairCode)
        .add("pairedMacs", pairedMacs)
        .add("authorizedSessionIds", authorizedSessionIds)
        .take();
}

}  // namespace tolvan::protocol

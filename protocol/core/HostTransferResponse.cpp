/*
 * Maps the two members of a transfer response to JSON and back; both must be present and non-null
 * strings, or fromJson throws.
 */
#include "core/HostTransferResponse.h"

namespace tolvan::protocol {

HostTransferResponse HostTransferResponse::fromJson(const Json &value, const JsonPath &path) {
    const ObjectReader r(value, path);
    return {r.required<std::string>("status"), r.required<std::string>("previousOwnerId")};
}

Json HostTransferResponse::toJson() const {
    return ObjectWriter().add("status", status).add("previousOwnerId", previousOwnerId).take();
}

}  // namespace tolvan::protocol

/*
 * Reads a pair grant from JSON; both keys are required, so a grant without an endpoint is refused.
 */
#include "account/RemotePairGrant.h"

namespace tolvan::account {

RemotePairGrant RemotePairGrant::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<std::string>("grant"), r.required<protocol::Url>("endpoint")};
}

}  // namespace tolvan::account

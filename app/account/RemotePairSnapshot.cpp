/*
 * Reads a pairing state from JSON: "pairCode" may be missing, but "pairedMacs" has to be present.
 */
#include "account/RemotePairSnapshot.h"

namespace tolvan::account {

RemotePairSnapshot RemotePairSnapshot::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.optional<std::string>("pairCode"), r.required<std::vector<RemotePairRecord>>("pairedMacs")};
}

}  // namespace tolvan::account

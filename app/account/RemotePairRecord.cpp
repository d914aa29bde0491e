/*
 * Reads one pairing from JSON. Only "endpoint" may be missing; the values stand in the order of
 * the struct's fields, which the brace initialization relies on.
 */
#include "account/RemotePairRecord.h"

namespace tolvan::account {

RemotePairRecord RemotePairRecord::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    return {r.required<protocol::Uuid>("id"),          r.required<protocol::Uuid>("hostDeviceId"),
            r.required<std::string>("displayName"),    r.required<std::string>("peerUid"),
            r.required<std::string>("state"),          r.optional<protocol::Url>("endpoint")};
}

}  // namespace tolvan::account

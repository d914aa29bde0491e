#pragma once
#include "core/JsonCodec.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::protocol {

// One page of a control plane's record of past sessions. Only ever received, so only its
// entries, which the host hands on to the account service, are written.
struct HostConnectionHistory {
    // One past session.
    struct Entry {
        std::int64_t cursor = 0;  // the entry's position in the history
        Uuid sessionId;
        Uuid deviceId;  // the controller's device id
        std::string displayName;
        std::int64_t createdAtMs = 0;

        static Entry fromJson(const Json &value, const JsonPath &path);
        Json toJson() const;
        friend bool operator==(const Entry &, const Entry &) = default;
    };

    std::vector<Entry> sessions;
    std::optional<std::int64_t> nextCursor;  // none on the last page

    static HostConnectionHistory fromJson(const Json &value, const JsonPath &path);
};

}  // namespace tolvan::protocol

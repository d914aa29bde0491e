#pragma once
#include "account/RemotePairRecord.h"

#include <optional>
#include <string>
#include <vector>

namespace tolvan::account {

// A Mac's pairing state: its current pair code, if any, and its pairings.
struct RemotePairSnapshot {
    std::optional<std::string> pairCode;
    std::vector<RemotePairRecord> pairedMacs;

    static RemotePairSnapshot fromJson(const protocol::Json &value, const protocol::JsonPath &path);
};

}  // namespace tolvan::account

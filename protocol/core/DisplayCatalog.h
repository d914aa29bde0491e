#pragma once
#include "core/JsonCodec.h"
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"

#include <cstdint>
#include <vector>

namespace tolvan::protocol {

// The host's displays in its own order, their desktops, and the display it streams now. The
// record does not relate the fields: `activeDisplayID` need not name one of `displays`.
struct DisplayCatalog {
    std::vector<RemoteDisplay> displays;
    std::vector<RemoteDesktop> desktops;
    std::uint32_t activeDisplayID = 0;

    static DisplayCatalog fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
};

}  // namespace tolvan::protocol

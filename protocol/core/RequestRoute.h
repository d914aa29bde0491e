#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// How a controller reached the host's control plane to ask for a session: through the public
// route, or over its direct tunnel to the Mac. Written as its raw string.
enum class RequestRoute {
    publicRoute,  // "public"
    direct,       // "direct"
};

template <>
struct EnumStrings<RequestRoute> {
    static constexpr std::array values{std::pair{RequestRoute::publicRoute, std::string_view("public")},
                                       std::pair{RequestRoute::direct, std::string_view("direct")}};
    static constexpr std::string_view typeName = "RequestRoute";
};

}  // namespace tolvan::protocol

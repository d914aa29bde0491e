#pragma once
#include "core/JsonCodec.h"

#include <array>
#include <string_view>
#include <utility>

namespace tolvan::protocol {

// A one-word command about the session or the Mac, written as its raw string.
enum class RemoteSystemAction {
    endSession,         // either side ends the session
    hostSignedOut,      // host: its user signed out, the session is over
    missionControl,     // controller: open Mission Control on the Mac
    refreshConnection,  // controller: the host refreshes its screen connection
};

template <>
struct EnumStrings<RemoteSystemAction> {
    static constexpr std::array values{
        std::pair{RemoteSystemAction::endSession, std::string_view("endSession")},
        std::pair{RemoteSystemAction::hostSignedOut, std::string_view("hostSignedOut")},
        std::pair{RemoteSystemAction::missionControl, std::string_view("missionControl")},
        std::pair{RemoteSystemAction::refreshConnection, std::string_view("refreshConnection")}};
    static constexpr std::string_view typeName = "RemoteSystemAction";
};

}  // namespace tolvan::protocol

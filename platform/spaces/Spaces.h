#pragma once
#include <QCoro/QCoroTask>
#include <QUuid>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stop_token>

namespace tolvan::spaces {

// The desktops (workspaces) of this computer's screen, read by the layer on its own and handed
// out as one configuration tree:
//
//   {"SpacesDisplayConfiguration": {"Management Data": {"Monitors": [
//       {"Display Identifier": "Main" or the display's UUID,
//        "Spaces": [{"type": 0, "id64": 1, "name": "web"}, ...],
//        "Current Space": {"id64": 1}}, ...]}}}
//
// "type" 0 is an ordinary desktop. Main thread only; no call blocks.
class Spaces {
public:
    virtual ~Spaces() = default;

    // The latest reading; none while nothing was read yet or no window manager publishes desktops.
    virtual std::optional<nlohmann::json> configuration() const = 0;
    // The UUID of the display with this id as the screen lists it now; null when unknown.
    virtual QUuid displayUuid(std::uint32_t displayID) const = 0;
    // Waits for the next change of the configuration (the active desktop among others); false
    // once no more changes will come. Every change is told once: changes while nobody waits are
    // kept for the next calls. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> nextChange(std::stop_token stop) = 0;
};

}  // namespace tolvan::spaces

#pragma once
#include "core/RemoteDesktop.h"
#include "core/RemoteDisplay.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>
#include <vector>

namespace tolvan::hostsession {

// The desktops (workspaces) of the host's displays. Main thread only.
class SpaceCoordinator {
public:
    virtual ~SpaceCoordinator() = default;
    // The ordinary desktops of these displays (in the order the host lists them), display after
    // display and numbered from 1 on each; none when they cannot be matched to the displays (no
    // displays, no desktops known, another number of monitors than displays). Never blocks.
    virtual std::optional<std::vector<protocol::RemoteDesktop>> desktops(
        const std::vector<protocol::RemoteDisplay> &displays) = 0;
    // Waits for the next change of the desktops or of the monitors they are shown on; false once
    // no more changes will come.
    // Every change is told once: changes while nobody waits are kept for the next calls.
    // Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) = 0;
};

}  // namespace tolvan::hostsession

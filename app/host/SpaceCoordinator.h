#pragma once
#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// The desktops (workspaces) of the host's displays. Main thread only.
class SpaceCoordinator {
public:
    virtual ~SpaceCoordinator() = default;
    // Waits for the next change of the active desktop; false once no more changes will come.
    // Every change is told once: changes while nobody waits are kept for the next calls.
    // Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) = 0;
};

}  // namespace tolvan::host

#pragma once
#include "hostsession/SpaceCoordinator.h"
#include "spaces/Spaces.h"

namespace tolvan::hostsession {

// The host's desktops from the platform's configuration tree (spaces::Spaces). Each display is
// matched to one monitor of the tree that has ordinary desktops ("type" 0 or no numeric type):
// the main display to the identifier "Main", any other to its UUID, letter case aside; its
// ordinary desktops become "Desktop 1", "Desktop 2", ... in the tree's order, the one whose id
// ("id64", else "ManagedSpaceID") is the monitor's "Current Space" active. When the tree is
// missing or malformed, or the monitors with desktops and the displays do not pair up one to
// one, there is no inventory rather than a guess. Main thread only.
class SpaceTreeCoordinator final : public hostsession::SpaceCoordinator {
public:
    // `spaces` must outlive this.
    explicit SpaceTreeCoordinator(spaces::Spaces &spaces) : m_spaces(spaces) {}

    std::optional<std::vector<protocol::RemoteDesktop>> desktops(
        const std::vector<protocol::RemoteDisplay> &displays) override;
    QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) override {
        return m_spaces.nextChange(std::move(stop));
    }

private:
    spaces::Spaces &m_spaces;
};

}  // namespace tolvan::hostsession

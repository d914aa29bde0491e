#pragma once
#include "hostsession/SpaceCoordinator.h"
#include "spaces/SpaceChanges.h"

#include <deque>
#include <optional>
#include <vector>

namespace tolvan::hostsession {

// Desktop changes that the test plays: each changeActiveSpace() is told once, in order, and
// end() ends the notifications after those still pending. A wait may outlive the fake. Desktop
// readings give the scripted results in turn, then `reading` on every further call.
class FakeSpaceCoordinator final : public SpaceCoordinator {
public:
    using Reading = std::optional<std::vector<protocol::RemoteDesktop>>;
    std::deque<Reading> scripted;
    Reading reading;
    int readings = 0;

    std::optional<std::vector<protocol::RemoteDesktop>> desktops(
        const std::vector<protocol::RemoteDisplay> &displays) override;
    void changeActiveSpace() { m_changes.tell(); }
    void end() { m_changes.end(); }
    // Whether someone waits for the next change.
    bool isListening() const { return m_changes.isWaiting(); }

    QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) override { return m_changes.next(std::move(stop)); }

private:
    spaces::SpaceChanges m_changes;
};

}  // namespace tolvan::hostsession

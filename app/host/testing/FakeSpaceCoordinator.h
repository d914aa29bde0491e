#pragma once
#include "async/Wait.h"
#include "host/SpaceCoordinator.h"

#include <deque>
#include <memory>
#include <optional>

namespace tolvan::host {

// Desktop changes that the test plays: each changeActiveSpace() is told once, in order, and
// end() ends the notifications after those still pending. A wait may outlive the fake. Desktop
// readings give the scripted results in turn, then `reading` on every further call.
class FakeSpaceCoordinator final : public SpaceCoordinator {
public:
    using Reading = std::optional<std::vector<protocol::RemoteDesktop>>;
    std::deque<Reading> scripted;
    Reading reading;
    int readings = 0;
    std::vector<protocol::RemoteDisplay> lastDisplays;

    std::optional<std::vector<protocol::RemoteDesktop>> desktops(
        const std::vector<protocol::RemoteDisplay> &displays) override;
    void changeActiveSpace();
    void end();
    // Whether someone waits for the next change.
    bool isListening() const { return m_state->waiter.has_value(); }

    QCoro::Task<bool> nextActiveSpaceChange(std::stop_token stop) override;

private:
    struct State {
        int pending = 0;
        bool ended = false;
        std::optional<async::Waker> waiter;
        void wakeWaiter();
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

}  // namespace tolvan::host

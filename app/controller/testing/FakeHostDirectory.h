#pragma once
#include "controller/HostDirectory.h"
#include "async/OneShot.h"
#include "controller/SessionContext.h"

#include <memory>
#include <optional>
#include <vector>

namespace tolvan::controller {

// The host directory of the model's tests: it counts what the model asked of it and, on a
// refresh, publishes the hosts the test gave it as the real directory would. While the test
// holds availability refreshes, each stays under way until the test finishes it.
class FakeHostDirectory final : public HostDirectory {
public:
    // Counts that outlive the model, for tests of its destruction.
    struct Calls {
        std::vector<bool> refreshes;  // the force flag of each refresh
        std::vector<bool> availabilityRefreshes;  // the reloadPairs flag of each
        int recheckBusyHost = 0;
        int removeExcludedHost = 0;
        int cancelDirectoryRetry = 0;
    };

    explicit FakeHostDirectory(SessionContext &context) : m_context(context) {}

    QCoro::Task<> refreshHosts(bool force) override;
    void removeExcludedHost() override;
    void cancelDirectoryRetry() override { ++m_calls->cancelDirectoryRetry; }
    QCoro::Task<> refreshAvailability(std::string userID, bool reloadPairs) override;
    void recheckBusyHost() override { ++m_calls->recheckBusyHost; }

    // What every later refresh publishes: these hosts online, none offline.
    void listOnRefresh(std::vector<protocol::OnlineHost> online) { m_online = std::move(online); }
    // Publishes `online` now, as an availability refresh does.
    void publish(std::vector<protocol::OnlineHost> online);
    // Later availability refreshes wait for finishAvailability(); false lets them end at once.
    void holdAvailability(bool hold) { m_holdAvailability = hold; }
    bool availabilityHeld() const { return m_held && !m_held->isDone(); }
    // Ends the availability refresh under way.
    void finishAvailability() {
        if (m_held) m_held->complete(true);
    }

    const Calls &calls() const { return *m_calls; }
    std::shared_ptr<const Calls> sharedCalls() const { return m_calls; }

private:
    SessionContext &m_context;
    std::optional<std::vector<protocol::OnlineHost>> m_online;
    bool m_holdAvailability = false;
    std::optional<async::OneShot<bool>> m_held;
    std::shared_ptr<Calls> m_calls = std::make_shared<Calls>();
};

}  // namespace tolvan::controller

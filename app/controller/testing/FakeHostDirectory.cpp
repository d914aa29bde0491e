#include "controller/testing/FakeHostDirectory.h"

#include <algorithm>

namespace tolvan::controller {

QCoro::Task<> FakeHostDirectory::refreshHosts(bool force) {
    m_calls->refreshes.push_back(force);
    if (m_online && m_context.state.authenticatedUserID) publish(*m_online);
    m_context.state.hasResolvedHostAvailability.set(true);
    co_return;
}

QCoro::Task<> FakeHostDirectory::refreshAvailability(std::string userID, bool reloadPairs) {
    m_calls->availabilityRefreshes.push_back(reloadPairs);
    if (m_holdAvailability) {
        m_held.emplace();
        const auto held = *m_held;
        co_await held.wait({});
    }
    if (m_online && m_context.state.authenticatedUserID == userID) publish(*m_online);
}

void FakeHostDirectory::removeExcludedHost() {
    ++m_calls->removeExcludedHost;
    const auto excluded = m_context.state.excludedHostID;
    if (!excluded) return;
    m_context.state.hostAvailability.modify([&](HostAvailability &lists) {
        for (auto *list : {&lists.online, &lists.offline}) {
            std::erase_if(*list, [&](const protocol::OnlineHost &host) { return host.hostDeviceId == *excluded; });
        }
    });
    if (m_context.state.selectedHostID.value() == excluded) m_context.state.selectedHostID.set(std::nullopt);
}

void FakeHostDirectory::publish(std::vector<protocol::OnlineHost> online) {
    m_context.state.hostAvailability.set({std::move(online), {}});
}

}  // namespace tolvan::controller

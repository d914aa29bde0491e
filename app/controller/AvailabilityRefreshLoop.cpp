#include "controller/AvailabilityRefreshLoop.h"

#include "async/Cancelled.h"

namespace tolvan::controller {

AvailabilityRefreshLoop::~AvailabilityRefreshLoop() { stop(); }

async::Subscription AvailabilityRefreshLoop::hold(AvailabilityHold kind) {
    ++m_holds;
    if (kind == AvailabilityHold::signedIn) ++m_signedInHolds;
    // A pass under way counts as the newcomer's first; otherwise it gets one at once.
    if (!m_inPass || !*m_inPass) restart();
    return async::Subscription([this, alive = m_context.lifetime.watch(), kind] {
        if (alive.alive()) release(kind);
    });
}

void AvailabilityRefreshLoop::release(AvailabilityHold kind) {
    --m_holds;
    if (kind == AvailabilityHold::signedIn) --m_signedInHolds;
    if (m_holds == 0) stop();
}

bool AvailabilityRefreshLoop::mayRefresh() const {
    const auto &state = m_context.state;
    return state.authenticatedUserID && (m_signedInHolds > 0 || state.hasResolvedHostAvailability.value());
}

void AvailabilityRefreshLoop::restart() {
    stop();
    auto inPass = std::make_shared<bool>(false);
    m_inPass = inPass;
    m_task = m_context.lifetime.startTask([this, inPass](std::stop_token token) {
        return run(std::move(token), inPass);
    });
}

void AvailabilityRefreshLoop::stop() {
    if (const auto task = std::exchange(m_task, nullptr)) task->cancel();
    m_inPass.reset();
}

QCoro::Task<> AvailabilityRefreshLoop::run(std::stop_token stop, std::shared_ptr<bool> inPass) {
    const auto alive = m_context.lifetime.watch();
    while (!stop.stop_requested()) {
        // A refresh under way probes availability itself: this pass skips its turn.
        auto &state = m_context.state;
        if (mayRefresh() && !state.isRefreshingHosts.value()) {
            *inPass = true;
            state.isRefreshingHosts.set(true);
            co_await m_directory.refreshAvailability(*state.authenticatedUserID, false);
            alive.check();
            state.isRefreshingHosts.set(false);
            *inPass = false;
            if (stop.stop_requested()) break;
        }
        co_await m_context.platform.clock.sleepFor(stop, interval);
        alive.check();
    }
}

}  // namespace tolvan::controller

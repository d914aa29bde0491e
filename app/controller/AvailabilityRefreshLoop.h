#pragma once
#include "async/Observable.h"
#include "async/TaskHandle.h"
#include "controller/AvailabilityHold.h"
#include "controller/HostDirectory.h"
#include "controller/SessionContext.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <stop_token>

namespace tolvan::controller {

// The availability refresh of the views that show the host lists, run by the model for as long as
// a view holds it: a pass at once, then 5 s after each pass ends, one loop however many views hold
// it. A pass refreshes availability when a holder's rule allows it and no refresh is under way
// (isRefreshingHosts, which it sets around its own), and only waits otherwise; a view that comes
// while the loop sleeps gets its pass at once. When the last hold goes the loop ends: in its sleep at once,
// during a pass once that pass has returned. Main thread only.
class AvailabilityRefreshLoop {
public:
    static constexpr std::chrono::seconds interval{5};

    // Both must outlive the loop.
    AvailabilityRefreshLoop(SessionContext &context, HostDirectory &directory)
        : m_context(context), m_directory(directory) {}
    ~AvailabilityRefreshLoop();
    AvailabilityRefreshLoop(const AvailabilityRefreshLoop &) = delete;
    AvailabilityRefreshLoop &operator=(const AvailabilityRefreshLoop &) = delete;

    // The loop runs while the returned hold lives; the hold may outlive the model.
    [[nodiscard]] async::Subscription hold(AvailabilityHold kind);
    bool running() const { return m_task != nullptr; }

private:
    // Whether a pass refreshes now.
    bool mayRefresh() const;
    void release(AvailabilityHold kind);
    void restart();
    void stop();
    QCoro::Task<> run(std::stop_token stop, std::shared_ptr<bool> inPass);

    SessionContext &m_context;
    HostDirectory &m_directory;
    int m_holds = 0;
    int m_signedInHolds = 0;  // the holds that refresh before the lists are resolved
    std::shared_ptr<async::TaskHandle> m_task;
    std::shared_ptr<bool> m_inPass;  // the running task's: a pass of it is under way
};

}  // namespace tolvan::controller

#include "host/HostTask.h"

#include "log/Log.h"

namespace tolvan::host {

std::shared_ptr<HostTask> HostTask::make(std::stop_token lifetime) {
    return std::shared_ptr<HostTask>(new HostTask(std::move(lifetime)));
}

void HostTask::start(Body body) {
    Q_ASSERT(!m_started);
    m_started = true;
    m_scope.spawn([ended = m_ended, body = std::move(body)](std::stop_token stop) -> QCoro::Task<> {
        try {
            co_await body(std::move(stop));
        } catch (const async::Cancelled &) {
        } catch (const std::exception &e) {
            qCCritical(log::lifecycle) << "A host task ended with an unexpected error:" << e.what();
        }
        ended.complete(true);
    });
}

QCoro::Task<> HostTask::finished(std::stop_token stop) const {
    if (!m_started) co_return;
    const auto ended = m_ended;  // the task may go while this waits
    co_await ended.wait(std::move(stop));
}

}  // namespace tolvan::host

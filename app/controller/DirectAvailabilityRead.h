#pragma once
#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "async/TaskScope.h"
#include "controller/DirectAvailability.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::controller {

// Whether `listening` says that the host's public route does not answer.
bool hasNoPublicRoute(const std::optional<DirectAvailability> &listening, const protocol::Uuid &host);

// One read of the account's direct availability, started when it is made, so that a probe of a
// host's public route goes on beside it instead of waiting for it: the database may take its
// whole write limit to answer, or never. Ends the read when it goes. Main thread only.
class DirectAvailabilityRead {
public:
    // Reads with `reader` (none: nothing to read) until it has read or `stop` stops.
    DirectAvailabilityRead(const DirectAvailabilityReader &reader, std::stop_token stop, std::string userID);

    // What was read: none when it could not be read. Throws async::Cancelled when `stop` stops first.
    QCoro::Task<std::optional<DirectAvailability>> result(std::stop_token stop) const { return m_result.wait(stop); }

    // Runs `probe` (called with a stop token, it gives a QCoro::Task<T>) and gives its result; none,
    // the probe stopped or never started, once the availability says that `host`'s public route
    // does not answer. Throws async::Cancelled when `stop` stops first.
    template <class T, class Probe>
    QCoro::Task<std::optional<T>> probeBeside(std::stop_token stop, protocol::Uuid host, Probe probe) const {
        std::stop_source cut;
        const std::stop_callback forward(stop, [cut]() mutable { cut.request_stop(); });
        async::TaskScope watch(stop);
        watch.spawn([result = m_result, host, cut](std::stop_token s) mutable -> QCoro::Task<> {
            const auto listening = co_await result.wait(s);
            if (hasNoPublicRoute(listening, host)) cut.request_stop();
        });
        std::optional<T> outcome;
        if (!cut.stop_requested()) {
            try {
                outcome = co_await probe(cut.get_token());
            } catch (const async::Cancelled &) {
                if (stop.stop_requested() || !cut.stop_requested()) throw;
            }
        }
        async::throwIfStopped(stop);
        if (cut.stop_requested()) co_return std::nullopt;
        co_return outcome;
    }

private:
    async::OneShot<std::optional<DirectAvailability>> m_result;
    async::TaskScope m_reading;  // last: destroyed first, ends the read
};

}  // namespace tolvan::controller

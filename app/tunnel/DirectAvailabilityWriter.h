#pragma once
#include "async/OneShot.h"
#include "async/TaskScope.h"
#include "core/Uuid.h"
#include "tunnel/DirectSignalStore.h"

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::tunnel {

// A listening host's availability in its user's signalling tree (DirectAvailabilityDocument):
// written by start(), again every 20 s and at once when the public route changes, each write
// counting for 60 s, and removed by withdraw() once its writes in flight ended, since a removal
// that overtook one would leave it behind. A refresh that fails is logged once; the next one
// tries again. Main thread only.
class DirectAvailabilityWriter {
public:
    static constexpr std::chrono::seconds kRefresh{20};
    static constexpr std::chrono::seconds kLifetime{60};

    // `store` and `clock` must outlive the writer.
    DirectAvailabilityWriter(DirectSignalStore &store, async::Clock &clock, protocol::Uuid hostDeviceID);
    ~DirectAvailabilityWriter();
    DirectAvailabilityWriter(const DirectAvailabilityWriter &) = delete;
    DirectAvailabilityWriter &operator=(const DirectAvailabilityWriter &) = delete;

    // Writes the availability and keeps it fresh from then on. Throws the store's error, when
    // nothing is kept fresh (withdraw() still removes what may have been written).
    QCoro::Task<> start(std::stop_token stop);
    // Whether the host's public route answered (none: not known yet).
    void setPublicRoute(std::optional<bool> publicRoute);
    // Ends the refreshes and removes the document, once its writes in flight ended. Never fails.
    QCoro::Task<> withdraw();
    // From start() until withdraw(): whoever removes expired documents leaves this one alone.
    bool isWritten() const { return m_written; }

private:
    QCoro::Task<> write(std::stop_token stop);
    void refreshLater();
    QCoro::Task<> refresh(std::stop_token stop);

    DirectSignalStore &m_store;
    async::Clock &m_clock;
    const protocol::Uuid m_hostDeviceID;
    bool m_written = false;
    std::vector<async::OneShot<bool>> m_writesUnderWay;
    std::optional<bool> m_publicRoute;
    std::optional<std::uint64_t> m_refreshTimer;
    bool m_failing = false;  // the last refresh failed, which was logged

    // The refreshes, which run to their end; only the destructor stops them.
    async::TaskScope m_writes;
};

}  // namespace tolvan::tunnel

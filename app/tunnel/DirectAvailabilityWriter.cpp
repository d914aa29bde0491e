#include "tunnel/DirectAvailabilityWriter.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "log/Log.h"
#include "tunnel/DirectAvailabilityDocument.h"

#include <algorithm>

namespace tolvan::tunnel {

DirectAvailabilityWriter::DirectAvailabilityWriter(DirectSignalStore &store, async::Clock &clock,
                                                   protocol::Uuid hostDeviceID)
    : m_store(store), m_clock(clock), m_hostDeviceID(hostDeviceID) {}

DirectAvailabilityWriter::~DirectAvailabilityWriter() {
    if (m_refreshTimer) m_clock.cancelTimer(*m_refreshTimer);
}

QCoro::Task<> DirectAvailabilityWriter::start(std::stop_token stop) {
    m_written = true;  // from the first write on, withdraw() removes it
    co_await write(stop);
    refreshLater();
}

QCoro::Task<> DirectAvailabilityWriter::write(std::stop_token stop) {
    const auto document = DirectAvailabilityDocument::make(m_hostDeviceID, m_publicRoute, m_clock.wallTime(), kLifetime);
    // withdraw() lets it end before the removal, which could otherwise overtake it.
    async::OneShot<bool> written;
    std::erase_if(m_writesUnderWay, [](const async::OneShot<bool> &w) { return w.isDone(); });
    m_writesUnderWay.push_back(written);
    try {
        co_await m_store.setValue(stop, document, m_hostDeviceID.toLowerString());
    } catch (...) {
        written.complete(false);
        throw;
    }
    written.complete(true);
}

void DirectAvailabilityWriter::refreshLater() {
    if (m_refreshTimer) m_clock.cancelTimer(*m_refreshTimer);
    m_refreshTimer = m_clock.startTimer(kRefresh, [this] {
        m_refreshTimer.reset();
        m_writes.spawn([this](std::stop_token stop) { return refresh(std::move(stop)); });
        refreshLater();
    });
}

QCoro::Task<> DirectAvailabilityWriter::refresh(std::stop_token stop) {
    if (!m_written) co_return;
    try {
        co_await write(stop);
        if (m_failing) qCInfo(log::directPeer) << "This Host's direct availability is written again";
        m_failing = false;
    } catch (const async::Cancelled &) {
        throw;
    } catch (const std::exception &e) {
        // The next refresh tries again; meanwhile controllers may list this host offline.
        if (!m_failing) qCWarning(log::directPeer, "Could not write this Host's direct availability: %s", e.what());
        m_failing = true;
    }
}

void DirectAvailabilityWriter::setPublicRoute(std::optional<bool> publicRoute) {
    if (m_publicRoute == publicRoute) return;
    m_publicRoute = publicRoute;
    if (!m_written) return;
    m_writes.spawn([this](std::stop_token stop) { return refresh(std::move(stop)); });
}

QCoro::Task<> DirectAvailabilityWriter::withdraw() {
    if (m_refreshTimer) m_clock.cancelTimer(*std::exchange(m_refreshTimer, std::nullopt));
    if (!std::exchange(m_written, false)) co_return;
    for (const auto &write : std::exchange(m_writesUnderWay, {})) {
        try {
            co_await write.wait({});  // at most the store's write limit
        } catch (const std::exception &) {
            // Nothing waits for it but this.
        }
    }
    try {
        co_await m_store.removeValue({}, m_hostDeviceID.toLowerString());
    } catch (const std::exception &e) {
        // It expires, and whoever sees it then removes it.
        qCWarning(log::directPeer, "Could not remove this Host's direct availability: %s", e.what());
    }
}

}  // namespace tolvan::tunnel

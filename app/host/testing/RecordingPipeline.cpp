/*
 * Each run adds an entry to a shared list, then waits until it is stopped and marks that entry as
 * ended.
 */
#include "host/testing/RecordingPipeline.h"

#include "async/Cancelled.h"
#include "async/Wait.h"

#include <algorithm>

namespace tolvan::host {

int RecordingPipeline::running() const {
    return static_cast<int>(std::count_if(m_runs->begin(), m_runs->end(), [](const Run &r) { return !r.ended; }));
}

QCoro::Task<> RecordingPipeline::runHostingPipeline(std::stop_token stop, std::string userID) {
    const auto runs = m_runs;
    // An index stays right when later runs make the vector grow, where a reference could dangle.
    const auto index = runs->size();
    runs->push_back({std::move(userID)});
    try {
        co_await async::Wait(stop);  // wakes only when stopped
    } catch (const async::Cancelled &) {
        (*runs)[index].ended = true;
        throw;
    }
}

}  // namespace tolvan::host

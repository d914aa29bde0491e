#include "controller/DirectAvailabilityRead.h"

namespace tolvan::controller {

bool hasNoPublicRoute(const std::optional<DirectAvailability> &listening, const protocol::Uuid &host) {
    if (!listening) return false;
    const auto found = listening->find(host);
    return found != listening->end() && found->second.publicRoute == false;
}

DirectAvailabilityRead::DirectAvailabilityRead(const DirectAvailabilityReader &reader, std::stop_token stop,
                                               std::string userID)
    : m_reading(std::move(stop)) {
    m_reading.spawn([reader, userID = std::move(userID), result = m_result](std::stop_token s) -> QCoro::Task<> {
        std::optional<DirectAvailability> read;
        if (reader) read = co_await reader(s, userID);
        result.complete(std::move(read));
    });
}

}  // namespace tolvan::controller

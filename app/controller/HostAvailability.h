#pragma once
#include "core/OnlineHost.h"
#include "core/ServiceDate.h"

#include <vector>

namespace tolvan::controller {

// The two host lists the picker and the dashboard show.
struct HostAvailability {
    std::vector<protocol::OnlineHost> online;
    std::vector<protocol::OnlineHost> offline;
    friend bool operator==(const HostAvailability &, const HostAvailability &) = default;
};

// The last-seen time of a host that has not been seen: the earliest instant a ServiceDate holds.
inline protocol::ServiceDate distantPast() {
    return protocol::ServiceDate(protocol::ServiceDate::TimePoint::min());
}

}  // namespace tolvan::controller

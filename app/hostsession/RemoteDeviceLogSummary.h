#pragma once
#include "core/ControllerDeviceProfile.h"

#include <QString>

#include <chrono>

namespace tolvan::hostsession {

// The sessions of one controller in the local log, as the log view sums them up. Computed,
// never stored.
struct RemoteDeviceLogSummary {
    QString id;  // "id:" and the device id, or "fallback:", the family, ":" and the folded name
    QString displayName;  // of the group's most recently active entry
    protocol::ControllerDeviceFamily family = protocol::ControllerDeviceFamily::unknown;
    int connectionCount = 0;
    double duration = 0;  // seconds, summed over the group's entries
    std::chrono::system_clock::time_point lastConnectedAt;  // start of the most recently active entry

    friend bool operator==(const RemoteDeviceLogSummary &, const RemoteDeviceLogSummary &) = default;
};

}  // namespace tolvan::hostsession

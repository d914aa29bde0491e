#pragma once
#include "core/Uuid.h"
#include "host/ConnectedHostDevice.h"

#include <chrono>

namespace tolvan::hostsession {

// The local log of remote sessions (opened on its default file by the composition root). Main
// thread only.
class RemoteSessionLog {
public:
    virtual ~RemoteSessionLog() = default;
    // The session's controller was active at `at` (wall-clock time): opens the session's entry or
    // refreshes it, and saves the log when the last save is long enough ago. Never fails.
    virtual void recordActivity(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device,
                                std::chrono::system_clock::time_point at) = 0;
    // The session's controller described itself anew: its entry takes the device's name and
    // family, and the log is saved at once. Never fails.
    virtual void updateDevice(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device) = 0;
    // Closes the open entry of the session with its end time and saves the log at once. Never fails.
    virtual void endSession(const protocol::Uuid &sessionID) = 0;
};

}  // namespace tolvan::hostsession

#pragma once
#include "hostsession/RemoteSessionLog.h"

#include <vector>

namespace tolvan::hostsession {

// Records what the log was told.
class RecordingSessionLog final : public RemoteSessionLog {
public:
    struct Activity {
        protocol::Uuid sessionID;
        host::ConnectedHostDevice device;
        std::chrono::system_clock::time_point at;
    };
    std::vector<Activity> activities;
    std::vector<std::pair<protocol::Uuid, host::ConnectedHostDevice>> deviceUpdates;
    std::vector<protocol::Uuid> ended;
    void recordActivity(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device,
                        std::chrono::system_clock::time_point at) override {
        activities.push_back({sessionID, device, at});
    }
    void updateDevice(const protocol::Uuid &sessionID, const host::ConnectedHostDevice &device) override {
        deviceUpdates.emplace_back(sessionID, device);
    }
    void endSession(const protocol::Uuid &sessionID) override { ended.push_back(sessionID); }
};

}  // namespace tolvan::hostsession

#pragma once
#include "host/PermissionCoordinator.h"

#include <QString>

#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvan::host {

// Permissions as the test sets them; records the prompts.
class FakePermissionCoordinator final : public PermissionCoordinator {
public:
    PermissionSnapshot snapshot;
    bool settingsOpen = true;                      // what an accessibility request with settings answers
    bool eventPostingAnswer = false;               // what an event posting request answers
    bool installed = true;                         // enableAutomaticRecovery() registers
    std::optional<QString> recoveryFailure;        // enableAutomaticRecovery() throws this text
    std::vector<bool> accessibilityRequests;       // the openSettings argument of each request
    int snapshots = 0;
    int screenCaptureRequests = 0;
    int eventPostingRequests = 0;
    int recoveryRegistrations = 0;
    int quits = 0;

    void requestInitialPermissions() override {}
    PermissionSnapshot permissionSnapshot() override {
        ++snapshots;
        return snapshot;
    }
    void requestScreenCaptureAccess() override { ++screenCaptureRequests; }
    bool requestAccessibilityAccess(bool openSettings) override {
        accessibilityRequests.push_back(openSettings);
        return openSettings ? settingsOpen : true;
    }
    bool requestEventPostingAccess() override {
        ++eventPostingRequests;
        return eventPostingAnswer;
    }
    bool enableAutomaticRecovery() override {
        ++recoveryRegistrations;
        if (recoveryFailure) throw std::runtime_error(recoveryFailure->toStdString());
        return installed;
    }
    void quitAndDisableRecovery() override { ++quits; }
    bool isWatchdogAgentRunning() override { return false; }
};

}  // namespace tolvan::host

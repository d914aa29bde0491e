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
    std::optional<QString> recoveryFailure;        // enableAutomaticRecovery() throws this text
    std::vector<bool> accessibilityRequests;       // the openSettings argument of each request
    int snapshots = 0;
    int recoveryRegistrations = 0;

    PermissionSnapshot permissionSnapshot() override {
        ++snapshots;
        return snapshot;
    }
    bool requestAccessibilityAccess(bool openSettings) override {
        accessibilityRequests.push_back(openSettings);
        return openSettings ? settingsOpen : true;
    }
    void enableAutomaticRecovery() override {
        ++recoveryRegistrations;
        if (recoveryFailure) throw std::runtime_error(recoveryFailure->toStdString());
    }
};

}  // namespace tolvan::host

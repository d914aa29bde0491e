#pragma once
#include "host/PowerStateCoordinator.h"

#include <optional>
#include <stdexcept>
#include <vector>

namespace tolvan::host {

// Keep-awake processes as the test sets them: its own one runs once started, unless starting
// is set to fail; another one runs while `externalRunning` is set. Records every call.
class FakePowerStateCoordinator final : public PowerStateCoordinator {
public:
    bool ownRunning = false;
    bool externalRunning = false;
    QString externalHolder;  // whom the other one keeps the computer awake for ("" unknown)
    std::optional<QString> launchFailure;  // startCaffeinate() and setEnabled(true) throw this text
    int caffeinateStarts = 0;
    std::vector<bool> setEnabledCalls;

    QString preferenceKey() const override { return QStringLiteral("keepMacAwakeEnabled"); }
    void setEnabled(bool enabled) override {
        setEnabledCalls.push_back(enabled);
        if (enabled && !ownRunning) start();
        if (!enabled) ownRunning = false;
    }
    void startCaffeinate() override {
        ++caffeinateStarts;
        start();
    }
    bool isKeepAwakeRunning() override { return ownRunning; }
    std::optional<QString> externalKeepAwake() override {
        if (!externalRunning) return std::nullopt;
        return externalHolder;
    }

private:
    void start() {
        if (launchFailure) throw std::runtime_error(launchFailure->toStdString());
        ownRunning = true;
    }
};

}  // namespace tolvan::host

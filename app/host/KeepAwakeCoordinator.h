#pragma once
#include "host/PowerStateCoordinator.h"

namespace tolvan::defaults {
class Defaults;
}
namespace tolvan::power {
class KeepAwake;
}

namespace tolvan::host {

// The application's keep-awake coordinator: the Keep Mac Awake preference under
// "keepMacAwakeEnabled" and the platform's keep-awake process. `keepAwake` and `defaults` must
// outlive it. Main thread only.
class KeepAwakeCoordinator final : public PowerStateCoordinator {
public:
    KeepAwakeCoordinator(power::KeepAwake &keepAwake, defaults::Defaults &defaults);

    QString preferenceKey() const override { return QStringLiteral("keepMacAwakeEnabled"); }
    void setEnabled(bool enabled) override;
    void startCaffeinate() override;
    bool isKeepAwakeRunning() override;
    std::optional<QString> externalKeepAwake() override;

private:
    power::KeepAwake &m_keepAwake;
    defaults::Defaults &m_defaults;
};

}  // namespace tolvan::host

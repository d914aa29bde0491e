#include "host/KeepAwakeCoordinator.h"

#include "defaults/Defaults.h"
#include "power/KeepAwake.h"

namespace tolvan::host {

KeepAwakeCoordinator::KeepAwakeCoordinator(power::KeepAwake &keepAwake, defaults::Defaults &defaults)
    : m_keepAwake(keepAwake), m_defaults(defaults) {}

void KeepAwakeCoordinator::setEnabled(bool enabled) {
    if (enabled) {
        if (!m_keepAwake.isRunning()) startCaffeinate();
    } else {
        m_keepAwake.stop();
    }
    m_defaults.setBoolean(preferenceKey(), enabled);
}

void KeepAwakeCoordinator::startCaffeinate() { m_keepAwake.start(); }

bool KeepAwakeCoordinator::isKeepAwakeRunning() { return m_keepAwake.isRunning(); }

std::optional<QString> KeepAwakeCoordinator::externalKeepAwake() {
    const auto external = m_keepAwake.findExternal();
    if (!external) return std::nullopt;
    return QString::fromStdString(external->who);
}

}  // namespace tolvan::host

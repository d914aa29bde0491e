#pragma once
#include "core/ControllerDeviceProfile.h"

#include <QString>

#include <optional>

namespace tolvan::host {

// A controller's device family as its display name tells it, in any letter case: iPad when the
// name contains "ipad", else iPhone when it contains "iphone", else unknown (also without a
// name). Never mac.
protocol::ControllerDeviceFamily controllerFamily(const std::optional<QString> &displayName);

}  // namespace tolvan::host

/*
 * Guesses a controller's device family by searching its lower-cased display name; a missing name
 * is searched as an empty one and so gives unknown.
 */
#include "host/ControllerFamily.h"

namespace tolvan::host {

protocol::ControllerDeviceFamily controllerFamily(const std::optional<QString> &displayName) {
    const QString name = displayName.value_or(QString()).toLower();
    if (name.contains(QLatin1String("ipad"))) return protocol::ControllerDeviceFamily::iPad;
    if (name.contains(QLatin1String("iphone"))) return protocol::ControllerDeviceFamily::iPhone;
    return protocol::ControllerDeviceFamily::unknown;
}

}  // namespace tolvan::host

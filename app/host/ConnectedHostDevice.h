#pragma once
#include "core/ControllerDeviceProfile.h"
#include "core/Uuid.h"

#include <QString>

#include <optional>

namespace tolvan::host {

// A controller connected to this host, as the dashboard lists it. Lists key their rows by `id`;
// two values are equal only when all four fields are, so an entry whose name or family changed
// no longer matches an older copy.
struct ConnectedHostDevice {
    protocol::Uuid id;  // the session through which the controller is connected
    std::optional<protocol::Uuid> clientDeviceId;
    QString displayName;
    protocol::ControllerDeviceFamily family = protocol::ControllerDeviceFamily::unknown;

    friend bool operator==(const ConnectedHostDevice &, const ConnectedHostDevice &) = default;
};

}  // namespace tolvan::host

#pragma once
#include "hostsession/ScreenCapturer.h"

#include <QString>

namespace tolvan::async {
class Clock;
}
namespace tolvan::hostservices {
class HostServiceControl;
}

namespace tolvan::hostsession {

// What the session handling uses of the platform and the host services, given by the composition
// root. The references must outlive the session.
struct SessionPlatform {
    async::Clock &clock;
    hostservices::HostServiceControl &hostServices;  // the agent supervisor: the direct tunnel's media route
    // The host's own media server, which the agent runs on loopback.
    QString hostMediaURL = QStringLiteral("ws://127.0.0.1:7880");
    ScreenCapturerFactory makeScreenCapturer;
    // The capturable displays, in the order the screen lists them; none when unset. Throws the
    // screen's error when it cannot be reached.
    DisplayLister listDisplays;
};

}  // namespace tolvan::hostsession

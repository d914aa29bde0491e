#pragma once
#include "core/HostReadiness.h"
#include "hostsession/SessionState.h"

#include <chrono>

namespace tolvan::hostsession {

// Whether remote input (and what posts input on the controller's behalf) may act now, at
// `uptime` of the session's clock: event posting is granted and the session's last screen
// receipt is younger than 12 s. Without a receipt gate, or before the first receipt, it may not.
inline bool admitsInput(const SessionState &state, protocol::PermissionState eventPosting,
                        std::chrono::nanoseconds uptime) {
    return eventPosting == protocol::PermissionState::granted && state.screenReceiptGate &&
           state.screenReceiptGate->isFresh(std::chrono::duration_cast<protocol::ScreenReceiptGate::Seconds>(uptime));
}

}  // namespace tolvan::hostsession

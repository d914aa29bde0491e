#pragma once
#include "host/HostAppState.h"

#include <chrono>

namespace tolvan::host {

// Whether remote input (and what posts input on the controller's behalf) may act now, at
// `uptime` of the model's clock: event posting is granted and the session's last screen receipt
// is younger than 12 s. Without a receipt gate, or before the first receipt, it may not.
inline bool admitsInput(const HostAppState &state, std::chrono::nanoseconds uptime) {
    return state.eventPostingPermission.value() == protocol::PermissionState::granted && state.screenReceiptGate &&
           state.screenReceiptGate->isFresh(std::chrono::duration_cast<protocol::ScreenReceiptGate::Seconds>(uptime));
}

}  // namespace tolvan::host

#pragma once
#include "controller/RemoteSessionState.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::controller {

// Waits until no refresher holds the state's isRefreshingHosts: a host refresh started meanwhile
// would be dropped, so one that must not be lost waits for its turn here. Returns at once when
// the flag is clear; throws async::Cancelled when `stop` stops. `state` must outlive the wait.
// Main thread only.
QCoro::Task<> waitForHostRefreshTurn(std::stop_token stop, const RemoteSessionState &state);

}  // namespace tolvan::controller

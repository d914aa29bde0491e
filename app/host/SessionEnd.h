#pragma once
#include "host/HostAppContext.h"
#include "host/HostMessenger.h"
#include "host/LocalState.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// Takes down the host side of a remote session and leaves the host signed in, online and
// waiting for the next one. Main thread only.
class SessionEnd {
public:
    // `context`, `messenger` and `localState` must outlive this.
    SessionEnd(HostAppContext &context, HostMessenger &messenger, LocalState &localState);

    // With `notifyController`, first tells the controller ("endSession"). Then, without waiting:
    // the receipt watchdog and gate go, the session's log entry is closed, held input is
    // released, the session's fields are cleared (offline, "Waiting for a signed-in device.")
    // and the room stops telling its events. Then it ends the session at the control plane
    // (result and failure ignored), clears the tunnel's busy flag, stops the capturer, the
    // direct screen and the room, and refreshes the local state. A session that connected while
    // it waited keeps its tunnel and screen: only what belonged to the ended session is stopped.
    // Never fails. It runs to its end also when the caller's `stop` stops; only the model's end
    // cuts it short (async::Cancelled).
    QCoro::Task<> endActiveSession(std::stop_token stop, bool notifyController);

private:
    HostAppContext &m_context;
    HostMessenger &m_messenger;
    LocalState &m_localState;
};

}  // namespace tolvan::host

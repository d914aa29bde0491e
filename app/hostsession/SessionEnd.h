#pragma once
#include "host/HostOperations.h"
#include "hostsession/HostMessenger.h"
#include "hostsession/SessionDevices.h"
#include "hostsession/SessionState.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::hostsession {

// Takes down the host side of a remote session and leaves the host signed in, online and
// waiting for the next one. Main thread only.
class SessionEnd {
public:
    // Every reference must outlive this.
    SessionEnd(SessionState &state, host::HostOperations &host, HostMessenger &messenger, SessionDevices &devices);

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
    SessionState &m_state;
    host::HostOperations &m_host;
    HostMessenger &m_messenger;
    SessionDevices &m_devices;
};

}  // namespace tolvan::hostsession

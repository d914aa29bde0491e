#pragma once
#include "controller/SessionContext.h"

#include <QCoro/QCoroTask>

#include <chrono>

namespace tolvan::controller {

// Ends what a session left behind, so that the next attempt starts clean: the attempt's timer,
// the room's delegate and connection, the frame observers, tracks, session fields, display and
// clipboard state, then the session at the host's control plane and last the direct tunnel
// (whose proxy may carry that DELETE). It leaves the connection state, the texts, desiredHost,
// mediaFailed and the sequence alone. Main thread only.
class SessionTeardown {
public:
    // The session's end at the control plane through a direct tunnel waits at most this long; none
    // is sent through a tunnel that is no longer open.
    static constexpr std::chrono::seconds kEndOverTunnelLimit{2};

    explicit SessionTeardown(SessionContext &context) : m_context(context) {}

    // Never fails; its waits end only when the model goes (async::Cancelled), not with a
    // cancelled connection loop.
    QCoro::Task<> tearDownSession();

private:
    SessionContext &m_context;
};

}  // namespace tolvan::controller

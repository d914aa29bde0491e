#pragma once
#include "host/HostAppContext.h"
#include "host/HostSession.h"

#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::host {

// The state the host measures on the computer itself, without any request: the permissions, the
// dashboard's readiness summary, the display inventory while none is known, and who keeps the
// computer awake. Main thread only.
class LocalState {
public:
    // `context` and `session` must outlive this; `session` is only used after construction.
    LocalState(HostAppContext &context, HostSession &session);

    // Re-reads the permissions and rebuilds the readiness summary (assigned every time); takes a
    // display inventory when screen capture is granted and no display is listed yet (its
    // failure is only logged). Never fails; throws async::Cancelled when `stop` stops.
    QCoro::Task<> refreshLocalState(std::stop_token stop);

    // The application's own keep-awake process, else another one, else nobody; assigned every time.
    void refreshKeepAwakeStatus();
    // At start: keeps the computer awake again when the preference says so, then refreshes the
    // status. A failed start shows its text in statusMessage and leaves the status as it was.
    void restoreKeepAwake();

private:
    HostAppContext &m_context;
    HostSession &m_session;
};

}  // namespace tolvan::host

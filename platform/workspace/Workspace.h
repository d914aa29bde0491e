#pragma once
#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::workspace {

// The desktop's own views that an application may open. Main thread only; no call blocks it.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Asks the window manager for its overview of the desktop. Yields whether the request went
    // out: false without a window manager or with one that offers no such view. Throws
    // async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> showOverview(std::stop_token stop) = 0;
};

}  // namespace tolvan::workspace

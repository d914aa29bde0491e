#pragma once
#include <QCoro/QCoroTask>

#include <stop_token>

namespace tolvan::workspace {

// The desktop's own views that an application may open. Main thread only; no call blocks it.
class Workspace {
public:
    virtual ~Workspace() = default;
    // Whether the window manager offers an overview of the desktop that showOverview() can open.
    // Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> offersOverview(std::stop_token stop) = 0;
    // Asks the window manager for its overview of the desktop. Yields whether the request went
    // out: false without a window manager or with one that offers no such view, and then nothing
    // else is asked of it. Throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<bool> showOverview(std::stop_token stop) = 0;
};

}  // namespace tolvan::workspace

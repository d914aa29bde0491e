#pragma once
#include "workspace/Workspace.h"

#include <QString>
#include <QThreadPool>

namespace tolvan::workspace {

// The overview, the EWMH way: EWMH has no request for a window overview, so the closest view a
// window manager announces in _NET_SUPPORTED stands in for it, _NET_SHOWING_DESKTOP (every window
// moved aside to show the desktop), toggled by a client message to the root window as a pager
// sends it. Each request runs on a thread of its own with a connection of its own.
class X11Workspace final : public Workspace {
public:
    // `displayName` as for XOpenDisplay (empty: the DISPLAY of the environment).
    explicit X11Workspace(QString displayName);
    ~X11Workspace() override;  // waits for a request under way

    QCoro::Task<bool> showOverview(std::stop_token stop) override;

private:
    QString m_displayName;
    QThreadPool m_requests;  // one thread, in order
};

}  // namespace tolvan::workspace

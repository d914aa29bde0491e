#pragma once
#include "workspace/Workspace.h"

#include <QString>

namespace tolvan::workspace {

// The overview, the EWMH way: EWMH names no request for a window manager's overview, so none is
// offered and none is asked for. In particular _NET_SHOWING_DESKTOP is not one: it moves every
// window of the user aside.
class X11Workspace final : public Workspace {
public:
    // `displayName` as for XOpenDisplay (empty: the DISPLAY of the environment).
    explicit X11Workspace(QString displayName);

    QCoro::Task<bool> offersOverview(std::stop_token stop) override;
    QCoro::Task<bool> showOverview(std::stop_token stop) override;

private:
    QString m_displayName;
};

}  // namespace tolvan::workspace

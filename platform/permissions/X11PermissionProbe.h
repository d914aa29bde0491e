#pragma once
#include "permissions/PermissionProbe.h"

#include <QString>

#include <chrono>
#include <memory>

namespace tolvan::permissions {

// The probes on an X display: the screen can be captured when the display opens and an XShm grab
// of one pixel of the root window works; events can be posted when the display also has the
// XTest extension. A probe opens a connection of its own on a thread of its own and closes it
// again; the caller waits for it at most `bound`, and a server that has not answered by then
// (a stalled one) leaves the findings of the last probe that ended, nothing granted before the
// first. One probe runs at a time.
class X11PermissionProbe final : public PermissionProbe {
public:
    // `display` is the display's name (":1"); empty: none is shared, and nothing is granted.
    explicit X11PermissionProbe(QString display, std::chrono::milliseconds bound = std::chrono::milliseconds(500));
    ~X11PermissionProbe() override;

    Findings probe() override;

    // One probe on the calling thread, however long the server takes.
    static Findings probeNow(const QString &display);

private:
    struct Shared;
    QString m_display;
    std::chrono::milliseconds m_bound;
    std::shared_ptr<Shared> m_shared;  // shared with a probe that outlives this
};

}  // namespace tolvan::permissions

#include "async/testing/RunTask.h"
#include "capture/testing/XvfbServer.h"
#include "spaces/testing/WindowManagerProcess.h"
#include "workspace/X11Workspace.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <QThread>

#include <optional>

namespace tolvan::workspace {
namespace {

class X11WorkspaceTest : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(xvfb.isRunning()); }

    // The root's _NET_SHOWING_DESKTOP, none while it is not set.
    std::optional<long> showingDesktop() {
        Display *d = xvfb.display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        std::optional<long> value;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_SHOWING_DESKTOP", False), 0, 1, False,
                               XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
            data) {
            if (count == 1) value = *reinterpret_cast<long *>(data);
            XFree(data);
        }
        return value;
    }
    // Until the window manager has set it to `wanted`; false when it does not within `tries` reads.
    bool showingDesktopBecomes(long wanted, int tries = 100) {
        for (int i = 0; i < tries; ++i) {
            if (showingDesktop() == wanted) return true;
            QThread::msleep(20);  // the window manager is another process
        }
        return false;
    }

    capture::XvfbServer xvfb{QSize(1280, 800)};
};

TEST_F(X11WorkspaceTest, WithoutAWindowManagerThereIsNoOverview) {
    X11Workspace workspace(xvfb.displayName());
    EXPECT_FALSE(async::runTask(workspace.showOverview({})));
    EXPECT_FALSE(showingDesktop());

    X11Workspace unreachable(QStringLiteral(":9999"));
    EXPECT_FALSE(async::runTask(unreachable.showOverview({})));
}

TEST_F(X11WorkspaceTest, TheWindowManagerShowsTheDesktopAndAgainHidesIt) {
    if (!spaces::WindowManagerProcess::isInstalled()) GTEST_SKIP() << "no openbox installed";
    spaces::WindowManagerProcess wm(xvfb.displayName());
    ASSERT_TRUE(wm.waitUntilManaging(xvfb.display()));

    X11Workspace workspace(xvfb.displayName());
    EXPECT_TRUE(async::runTask(workspace.showOverview({})));
    EXPECT_TRUE(showingDesktopBecomes(1));
    EXPECT_TRUE(async::runTask(workspace.showOverview({})));
    EXPECT_TRUE(showingDesktopBecomes(0));
}

}  // namespace
}  // namespace tolvan::workspace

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

    // A cardinal property of the root, none while it is not set.
    std::optional<long> cardinal(const char *name) {
        Display *d = xvfb.display();
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char *data = nullptr;
        std::optional<long> value;
        if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 1, False, XA_CARDINAL, &type,
                               &format, &count, &after, &data) == Success &&
            data) {
            if (count == 1) value = *reinterpret_cast<long *>(data);
            XFree(data);
        }
        return value;
    }
    // The root's _NET_SHOWING_DESKTOP, none while it is not set.
    std::optional<long> showingDesktop() { return cardinal("_NET_SHOWING_DESKTOP"); }

    // Asks the window manager for another desktop, as a pager does.
    void switchToDesktop(long index) {
        Display *d = xvfb.display();
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = DefaultRootWindow(d);
        event.xclient.message_type = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = index;
        XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d, False);
    }
    // Until the window manager shows desktop `wanted`; false when it does not within `tries` reads.
    bool currentDesktopBecomes(long wanted, int tries = 100) {
        for (int i = 0; i < tries; ++i) {
            if (cardinal("_NET_CURRENT_DESKTOP") == wanted) return true;
            QThread::msleep(20);  // the window manager is another process
        }
        return false;
    }

    capture::XvfbServer xvfb{QSize(1280, 800)};
};

TEST_F(X11WorkspaceTest, WithoutAWindowManagerThereIsNoOverview) {
    X11Workspace workspace(xvfb.displayName());
    EXPECT_FALSE(async::runTask(workspace.offersOverview({})));
    EXPECT_FALSE(async::runTask(workspace.showOverview({})));
    EXPECT_FALSE(showingDesktop());

    X11Workspace unreachable(QStringLiteral(":9999"));
    EXPECT_FALSE(async::runTask(unreachable.offersOverview({})));
    EXPECT_FALSE(async::runTask(unreachable.showOverview({})));
}

// Showing the desktop moves every window of the user aside: it never stands in for an overview.
TEST_F(X11WorkspaceTest, AWindowManagerThatCanShowTheDesktopIsNotAskedTo) {
    if (!spaces::WindowManagerProcess::isInstalled()) GTEST_SKIP() << "no openbox installed";
    spaces::WindowManagerProcess wm(xvfb.displayName());
    ASSERT_TRUE(wm.waitUntilManaging(xvfb.display()));

    X11Workspace workspace(xvfb.displayName());
    EXPECT_FALSE(async::runTask(workspace.offersOverview({})));
    EXPECT_FALSE(async::runTask(workspace.showOverview({})));
    // The window manager handles client messages in order: once it took a later one, a request
    // sent before would have been carried out.
    switchToDesktop(1);
    ASSERT_TRUE(currentDesktopBecomes(1));
    EXPECT_EQ(showingDesktop().value_or(0), 0);
}

}  // namespace
}  // namespace tolvan::workspace

// The tests' own X server: its display number is one that no other server holds, whatever
// network namespace either runs in (an X server's abstract socket is per namespace, its socket
// file and lock file are not).
#include "capture/testing/XvfbServer.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

namespace tolvan::capture {
namespace {

TEST(XvfbServerTest, ServersInTwoNetworkNamespacesTakeTwoNumbersAndBothStayReachableByTheirSocketFiles) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root: the second server runs in a network namespace of its own";
    XvfbServer here(QSize(320, 240));
    ASSERT_TRUE(here.isRunning());

    // A thread that moved to a new network namespace starts the second server there (a child
    // process takes its parent thread's namespace).
    QString otherName;
    bool otherRunning = false;
    bool reachedThroughItsFile = false;
    std::thread elsewhere([&] {
        if (::unshare(CLONE_NEWNET) != 0) return;
        XvfbServer other(QSize(336, 256));
        otherRunning = other.isRunning();
        otherName = other.displayName();
        // The first server's abstract socket is not in this namespace: a client here reaches it
        // through its socket file, which the second server must not have replaced.
        if (Display *client = XOpenDisplay(here.displayName().toUtf8().constData())) {
            reachedThroughItsFile = DisplayWidth(client, DefaultScreen(client)) == 320;
            XCloseDisplay(client);
        }
    });
    elsewhere.join();

    ASSERT_TRUE(otherRunning);
    EXPECT_NE(otherName, here.displayName());
    EXPECT_TRUE(reachedThroughItsFile) << here.displayName().toStdString();
}

}  // namespace
}  // namespace tolvan::capture

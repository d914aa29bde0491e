#include "async/testing/RunTask.h"
#include "capture/X11Monitors.h"
#include "capture/testing/XvfbServer.h"
#include "spaces/X11Spaces.h"
#include "spaces/testing/WindowManagerProcess.h"

#include <QTimer>
#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <functional>
#include <string>
#include <vector>

namespace tolvan::spaces {
namespace {

using nlohmann::json;

// A 3200 x 1080 screen of two monitors: "left" (primary) and "right".
class X11SpacesTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        xvfb.setMonitor("left", QRect(0, 0, 1920, 1080), true);
        xvfb.setMonitor("right", QRect(1920, 0, 1280, 1024));
        monitors = capture::listX11Monitors(xvfb.display());
        ASSERT_EQ(monitors.size(), 2u);
    }

    Display *d() const { return xvfb.display(); }
    Window root() const { return DefaultRootWindow(d()); }
    Atom atom(const char *name) const { return XInternAtom(d(), name, False); }
    void setCardinals(Window w, const char *name, Atom type, std::vector<long> values) {
        XChangeProperty(d(), w, atom(name), type, 32, PropModeReplace, reinterpret_cast<unsigned char *>(values.data()),
                        static_cast<int>(values.size()));
        XSync(d(), False);
    }
    // Waits for the readings until one satisfies `done`.
    void waitFor(X11Spaces &spaces, const std::function<bool(const std::optional<json> &)> &done) {
        while (!done(spaces.configuration())) ASSERT_TRUE(async::runTask(spaces.nextChange({})));
    }
    static const json &monitorsOf(const json &tree) {
        return tree["SpacesDisplayConfiguration"]["Management Data"]["Monitors"];
    }
    static std::optional<long> currentOf(const std::optional<json> &tree, std::size_t monitor = 0) {
        if (!tree) return std::nullopt;
        const auto &m = monitorsOf(*tree).at(monitor);
        if (!m.contains("Current Space")) return std::nullopt;
        return m["Current Space"]["id64"].get<long>();
    }

    capture::XvfbServer xvfb{QSize(3200, 1080)};
    std::vector<capture::DisplayInfo> monitors;
};

TEST_F(X11SpacesTest, RootPropertiesBehindAWindowManagerCheckBecomeOneTreeOnEveryMonitor) {
    const auto spaces = X11Spaces::open(xvfb.displayName());
    ASSERT_TRUE(spaces);
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));  // the first reading
    EXPECT_FALSE(spaces->configuration());                // no window manager yet
    EXPECT_EQ(spaces->displayUuid(monitors[1].id), monitors[1].uuid);
    EXPECT_TRUE(spaces->displayUuid(12345).isNull());

    // Desktops alone do not make a window manager.
    setCardinals(root(), "_NET_NUMBER_OF_DESKTOPS", XA_CARDINAL, {3});
    setCardinals(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {1});
    const std::string names("web\0mail\0chat", 13);
    XChangeProperty(d(), root(), atom("_NET_DESKTOP_NAMES"), atom("UTF8_STRING"), 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(names.data()), static_cast<int>(names.size()));
    const Window check = XCreateSimpleWindow(d(), root(), 0, 0, 1, 1, 0, 0, 0);
    setCardinals(check, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    setCardinals(root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW, {static_cast<long>(check)});
    waitFor(*spaces, [](const auto &tree) { return tree.has_value(); });

    const auto tree = *spaces->configuration();
    const auto spacesOf = json::array({{{"type", 0}, {"id64", 0}, {"name", "web"}},
                                       {{"type", 0}, {"id64", 1}, {"name", "mail"}},
                                       {{"type", 0}, {"id64", 2}, {"name", "chat"}}});
    const auto expected = json::array(
        {{{"Display Identifier", "Main"}, {"Spaces", spacesOf}, {"Current Space", {{"id64", 1}}}},
         {{"Display Identifier", monitors[1].uuid.toString(QUuid::WithoutBraces).toStdString()},
          {"Spaces", spacesOf},
          {"Current Space", {{"id64", 1}}}}});
    EXPECT_EQ(monitorsOf(tree), expected);

    // Another active desktop is told as a change.
    setCardinals(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {2});
    waitFor(*spaces, [](const auto &t) { return currentOf(t) == 2; });
    EXPECT_EQ(currentOf(spaces->configuration(), 1), 2);

    // A current desktop out of range names none.
    setCardinals(root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL, {7});
    waitFor(*spaces, [](const auto &t) { return t && !currentOf(t); });

    // The window manager goes: its check window with it, though the root still names it.
    XDestroyWindow(d(), check);
    XSync(d(), False);
    waitFor(*spaces, [](const auto &t) { return !t.has_value(); });
}

// The host follows its displays through these changes: a monitor that goes or comes is told,
// also without a window manager.
TEST_F(X11SpacesTest, AMonitorRemovedOrAddedIsToldWithoutAWindowManager) {
    const auto spaces = X11Spaces::open(xvfb.displayName());
    ASSERT_TRUE(spaces);
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));  // the first reading
    xvfb.deleteMonitor("right");
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));
    EXPECT_TRUE(spaces->displayUuid(monitors[1].id).isNull());
    xvfb.setMonitor("right", QRect(1920, 0, 1280, 1024));
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));
    EXPECT_EQ(spaces->displayUuid(monitors[1].id), monitors[1].uuid);
}

TEST_F(X11SpacesTest, TheEndOfTheServerEndsTheChanges) {
    const auto spaces = X11Spaces::open(xvfb.displayName());
    ASSERT_TRUE(spaces);
    ASSERT_TRUE(async::runTask(spaces->nextChange({})));
    xvfb.stop();
    EXPECT_FALSE(async::runTask(spaces->nextChange({})));
}

TEST_F(X11SpacesTest, ARunningWindowManagersDesktopsAndItsSwitch) {
    if (!WindowManagerProcess::isInstalled()) GTEST_SKIP() << "no openbox installed";
    WindowManagerProcess wm(xvfb.displayName());
    ASSERT_TRUE(wm.isRunning());
    const auto spaces = X11Spaces::open(xvfb.displayName());
    ASSERT_TRUE(spaces);
    waitFor(*spaces, [](const auto &t) { return currentOf(t) == 0; });
    const auto tree = *spaces->configuration();
    ASSERT_EQ(monitorsOf(tree).size(), 2u);
    EXPECT_EQ(monitorsOf(tree)[0]["Display Identifier"], "Main");
    EXPECT_GE(monitorsOf(tree)[0]["Spaces"].size(), 2u);

    // A pager's request to show desktop 2, which the window manager carries out; sent again
    // until it does, since a window manager still starting up may let it pass.
    const auto request = [this] {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root();
        event.xclient.message_type = atom("_NET_CURRENT_DESKTOP");
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;
        XSendEvent(d(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(d(), False);
    };
    request();
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, request);
    again.start(200);
    waitFor(*spaces, [](const auto &t) { return currentOf(t) == 1; });
    EXPECT_EQ(currentOf(spaces->configuration(), 1), 1);
}

}  // namespace
}  // namespace tolvan::spaces

/*
 * Runs the X11 capture against an Xvfb of its own whose two monitors are painted red and blue, so
 * that a pixel's colour tells which monitor it came from. The tests draw or move the pointer over
 * the helper's connection, wait until the capture's handlers have taken a given number of frames,
 * and then check pixels, time stamps and counts. Most frames reach a Recorder on the main thread
 * and so need its loop to turn. Tests that count frames wait for the first one before they draw,
 * so that a later change accounts for a later frame.
 */
#include "async/testing/RunTask.h"
#include "capture/ScreenCaptureError.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"

#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QFile>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

namespace tolvan::capture {
namespace {

using namespace std::chrono_literals;

struct Yuv {
    int y, u, v;
};
// BT.601 video range, as libyuv converts.
constexpr Yuv kRed{82, 90, 240};
// Blue adds little luma (16 + 25 = 41) but takes U to 240, the top of its range.
constexpr Yuv kBlue{41, 240, 110};
// Luma 16 is the bottom of the video range, and 128 in both chroma planes means no colour.
constexpr Yuv kBlack{16, 128, 128};

using Plane = video::I420Frame::Plane;

// Rows are a stride apart, which may be more than the plane's width. The offset is computed in
// ptrdiff_t so that the product does not overflow an int.
int sample(const video::I420Frame &f, Plane p, int x, int y) {
    return f.data(p)[static_cast<std::ptrdiff_t>(y) * f.stride(p) + x];
}

// The chroma planes have half the size in both directions: pixel (1909, 1069) takes its U and V
// from (954, 534).
Yuv pixel(const video::I420Frame &f, int x, int y) {
    return {sample(f, Plane::Y, x, y), sample(f, Plane::U, x / 2, y / 2), sample(f, Plane::V, x / 2, y / 2)};
}

// Allows 2 steps either way for rounding in the conversion. `x` and `y` count from the monitor's
// own corner, not the screen's.
void expectColour(const video::I420Frame &f, int x, int y, Yuv want) {
    const Yuv got = pixel(f, x, y);
    EXPECT_NEAR(got.y, want.y, 2) << "at " << x << "," << y;
    EXPECT_NEAR(got.u, want.u, 2) << "at " << x << "," << y;
    EXPECT_NEAR(got.v, want.v, 2) << "at " << x << "," << y;
}

// The frames and the end of one capture, as its handlers see them.
struct Recorder {
    std::vector<video::I420Frame> frames;
    bool stoppedOnItsOwn = false;
    // The handlers hold `this`, so the recorder must stay where it is and outlive the stream; the
    // tests declare it before the stream for that reason. With the third handler empty the frames
    // come through the main loop, so the vector needs no lock.
    CaptureHandlers handlers() {
        return {[this](video::I420Frame f) {
                    frames.push_back(std::move(f));
                },
                [this] { stoppedOnItsOwn = true; },
                {}};
    }
    // `n` counts from the start of the capture, not from this call. It returns at once when that
    // many frames are already there, and more than `n` may have come.
    void waitForFrames(std::size_t n) {
        async::runUntil([&] { return frames.size() >= n; });
    }
};

// A 3840 x 1080 screen split into two monitors: "left" (primary) and "right".
class X11ScreenCaptureTest : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps GoogleTest from running the test body, which would
        // otherwise draw over a null connection.
        ASSERT_TRUE(xvfb.isRunning());
        xvfb.setMonitor("left", QRect(0, 0, 1920, 1080), true);
        xvfb.setMonitor("right", QRect(1920, 0, 1920, 1080));
        fill(QRect(0, 0, 1920, 1080), 0xff0000);
        fill(QRect(1920, 0, 1920, 1080), 0x0000ff);
    }

    // Lists the displays anew on each call, so it sees monitors that were changed in between. A
    // missing name fails the test but does not end it; the caller goes on with a default
    // DisplayInfo.
    DisplayInfo displayNamed(const QString &name) {
        for (const auto &d : capture.displays()) {
            if (d.name == name) return d;
        }
        ADD_FAILURE() << "no display " << name.toStdString();
        return {};
    }

    // Draws straight on the root window, in screen coordinates; on the 24-bit screen `rgb` is the
    // pixel value itself, 0xRRGGBB.
    void fill(QRect r, unsigned long rgb) {
        Display *dpy = xvfb.display();
        GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), static_cast<unsigned>(r.width()),
                       static_cast<unsigned>(r.height()));
        XFreeGC(dpy, gc);
        // Waits until the server has carried out the drawing. Without it the requests could sit in
        // Xlib's buffer while the test already waits for their frame.
        XSync(dpy, False);
    }

    std::unique_ptr<CaptureStream> start(const DisplayInfo &d, Recorder &r, CaptureOptions options = {}) {
        return async::runTask(capture.start(d.id, options, r.handlers(), {}));
    }

    // Declared before the capture, which needs its display name, and therefore destroyed after it.
    XvfbServer xvfb{QSize(3840, 1080)};
    X11ScreenCapture capture{xvfb.displayName()};
};

TEST_F(X11ScreenCaptureTest, ListsTheMonitorsWithTheirBoundsAndThePrimaryAsMain) {
    const auto displays = capture.displays();
    // Exactly two: the server's own whole-screen monitor is hidden because "left", defined first,
    // took the output.
    ASSERT_EQ(displays.size(), 2u);
    const DisplayInfo left = displayNamed("left"), right = displayNamed("right");
    EXPECT_EQ(left.bounds, QRect(0, 0, 1920, 1080));
    EXPECT_EQ(right.bounds, QRect(1920, 0, 1920, 1080));
    EXPECT_TRUE(left.isMain);
    EXPECT_FALSE(right.isMain);
    EXPECT_EQ(left.scaleFactor, 1);
    EXPECT_NE(left.id, right.id);
    EXPECT_NE(left.uuid, right.uuid);
    EXPECT_NE(left.id, 0u);

    // Moving the primary flag moves "main"; ids and UUIDs stay with the monitors.
    xvfb.setMonitor("left", QRect(0, 0, 1920, 1080), false);
    xvfb.setMonitor("right", QRect(1920, 0, 1920, 1080), true);
    EXPECT_TRUE(displayNamed("right").isMain);
    EXPECT_FALSE(displayNamed("left").isMain);
    // setMonitor() deletes a name it already defined and defines it again, so this also shows that
    // id and UUID outlast a monitor's removal and return.
    EXPECT_EQ(displayNamed("right").uuid, right.uuid);
    EXPECT_EQ(displayNamed("left").id, left.id);
}

TEST_F(X11ScreenCaptureTest, DisplayIdsAndUuidsAreTheSameOnAnotherServer) {
    XvfbServer other(QSize(1920, 1080));
    ASSERT_TRUE(other.isRunning());
    // Same name and size as the fixture's "right", but at another position, primary, and alone on
    // its server: none of these differences may change the id or UUID.
    other.setMonitor("right", QRect(0, 0, 1920, 1080), true);
    X11ScreenCapture otherCapture(other.displayName());
    const auto there = otherCapture.displays();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_EQ(there[0].uuid, displayNamed("right").uuid);
    EXPECT_EQ(there[0].id, displayNamed("right").id);
}

TEST_F(X11ScreenCaptureTest, FirstFrameShowsOnlyItsOwnMonitor) {
    Recorder left, right;
    auto leftStream = start(displayNamed("left"), left);
    auto rightStream = start(displayNamed("right"), right);
    left.waitForFrames(1);
    right.waitForFrames(1);
    ASSERT_EQ(left.frames[0].width(), 1920);
    ASSERT_EQ(left.frames[0].height(), 1080);
    // Stamped with the grab's time on the uptime clock.
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    // CLOCK_BOOTTIME as one count of nanoseconds, read after the frame arrived: the stamp may not
    // lie ahead of it, nor ten seconds or more behind.
    const std::int64_t nowNs = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
    EXPECT_GT(left.frames[0].timestampNs(), nowNs - 10'000'000'000);
    EXPECT_LE(left.frames[0].timestampNs(), nowNs);
    expectColour(left.frames[0], 10, 10, kRed);
    // Ten pixels inside the corner opposite the first check. The right monitor begins at screen
    // column 1920, so a grab shifted right by more than that margin would show blue here.
    expectColour(left.frames[0], 1909, 1069, kRed);
    expectColour(right.frames[0], 10, 10, kBlue);
    expectColour(right.frames[0], 1909, 1069, kBlue);
    async::runTask(leftStream->stop());
    async::runTask(rightStream->stop());
}

TEST_F(X11ScreenCaptureTest, FramesComeOnlyForDamageOnTheirOwnMonitor) {
    // The pointer stays out of both monitors' pictures.
    XWarpPointer(xvfb.display(), None, DefaultRootWindow(xvfb.display()), 0, 0, 0, 0, 960, 540);
    Recorder left, right;
    CaptureOptions noCursor;
    noCursor.showsCursor = false;
    auto leftStream = start(displayNamed("left"), left, noCursor);
    auto rightStream = start(displayNamed("right"), right, noCursor);
    left.waitForFrames(1);
    right.waitForFrames(1);

    // Changes on the left, each seen by the left capture, are no reason for a right frame.
    for (std::size_t i = 0; i < 4; ++i) {
        fill(QRect(100, 100 + static_cast<int>(i) * 50, 40, 40), 0x00ff00);
        // Waits for each square's frame before drawing the next, so that two changes cannot share
        // a frame. The first frame and four changes thus make the five frames expected below.
        left.waitForFrames(2 + i);
    }
    fill(QRect(1920 + 500, 500, 40, 40), 0xff0000);
    // Had a change on the left caused a right frame, that one would be the second, and the red
    // square would be missing from it.
    right.waitForFrames(2);
    EXPECT_EQ(right.frames.size(), 2u);
    // Screen column 1920 + 500 is column 500 of this monitor, so (510, 510) lies in the square
    // that covers 500 to 539 both ways.
    expectColour(right.frames[1], 510, 510, kRed);
    expectColour(right.frames[1], 10, 10, kBlue);
    EXPECT_EQ(left.frames.size(), 5u);  // nothing on the right reached the left either
    // Each frame holds every change so far and the untouched rest.
    for (int i = 0; i < 4; ++i) expectColour(left.frames[4], 120, 120 + i * 50, Yuv{145, 54, 34});
    expectColour(left.frames[4], 1500, 900, kRed);
    async::runTask(leftStream->stop());
    async::runTask(rightStream->stop());
}

TEST_F(X11ScreenCaptureTest, AFrameInABufferOfAnEarlierOneHoldsEveryChangeSinceThatOne) {
    // Only the newest frame is kept, so that the capture writes new frames into the buffers of
    // frames no one holds any more: each must show every change so far, wherever it came.
    XWarpPointer(xvfb.display(), None, DefaultRootWindow(xvfb.display()), 0, 0, 0, 0, 960, 540);
    video::I420Frame newest;
    std::size_t count = 0;
    CaptureOptions noCursor;
    noCursor.showsCursor = false;
    auto stream = async::runTask(capture.start(displayNamed("left").id, noCursor,
                                               {[&](video::I420Frame f) {
                                                    // Moving the new frame in lets go of the one before,
                                                    // which leaves that buffer free to be written again.
                                                    newest = std::move(f);
                                                    ++count;
                                                },
                                                {}, {}},
                                               {}));
    async::runUntil([&] { return count >= 1; });
    // Lays the squares out four to a row: spot(5) has column 1 and row 1, which gives (500, 400).
    // The last, spot(9), is at (500, 700), so the ten never overlap and none reaches (1500, 900).
    const auto spot = [](int i) { return QRect(100 + (i % 4) * 400, 100 + (i / 4) * 300, 40, 40); };
    for (int i = 0; i < 10; ++i) {
        fill(spot(i), 0x00ff00);
        // Read after the drawing, yet it cannot miss the frame: the handler that raises `count`
        // runs only when the main loop turns, which happens in the next line.
        const std::size_t before = count;
        async::runUntil([&] { return count > before; });
        // Checks all squares drawn so far, not just the newest. A reused buffer may be several
        // frames old and would lack the changes made since if only the latest damage were copied
        // into it.
        for (int j = 0; j <= i; ++j) expectColour(newest, spot(j).x() + 20, spot(j).y() + 20, Yuv{145, 54, 34});
        expectColour(newest, 1500, 900, kRed);
    }
    async::runTask(stream->stop());
}

TEST_F(X11ScreenCaptureTest, ContinuousDamageKeepsToTheInterval) {
    Recorder left;
    CaptureOptions slow;
    slow.minimumInterval = 150ms;
    auto stream = start(displayNamed("left"), left, slow);
    // Damage without pause: any three grabs (their time stamps) span at least one interval,
    // however late the capture thread ran.
    QElapsedTimer waited;
    waited.start();
    // Draws on every pass, since the damage has to go on while the test waits; that is why it has
    // a loop and time limit of its own instead of waitForFrames().
    for (int i = 0; left.frames.size() < 6; ++i) {
        ASSERT_LT(waited.elapsed(), 10'000) << "six frames of continuous damage did not come";
        // The column wraps at 1000, which keeps the square on the left monitor. Drawing the same
        // colour over it again still counts as damage.
        fill(QRect(i % 1000, 200, 10, 10), 0x00ff00);
        QEventLoop().processEvents();
    }
    // Compares frames 2 and 0, then 3 and 1, and so on: six frames give four comparisons. The
    // bound is 1 ms below the interval of 150 ms.
    for (std::size_t i = 2; i < left.frames.size(); ++i) {
        EXPECT_GE(left.frames[i].timestampNs() - left.frames[i - 2].timestampNs(), 149'000'000) << "frame " << i;
    }
    async::runTask(stream->stop());
}

TEST_F(X11ScreenCaptureTest, CursorMovesMakeFramesWithTheCursorDrawnWhereItIs) {
    Display *dpy = xvfb.display();
    // On black, with a luma of 16, a pixel brighter than 128 can only belong to the cursor.
    fill(QRect(1920, 0, 1920, 1080), 0x000000);
    XTestFakeMotionEvent(dpy, 0, 100, 100, CurrentTime);  // on the left
    XSync(dpy, False);
    Recorder right;
    auto stream = start(displayNamed("right"), right);
    right.waitForFrames(1);

    // A move onto the right monitor damages nothing, yet brings a frame with the cursor in it.
    XTestFakeMotionEvent(dpy, 0, 1920 + 800, 600, CurrentTime);
    XSync(dpy, False);
    right.waitForFrames(2);
    // Counts the bright pixels in a box of 40 x 40 around the point, cut off at the frame's edges.
    // Around (300, 200) it covers columns 280 to 319 and rows 180 to 219.
    const auto brightAround = [](const video::I420Frame &f, int cx, int cy) {
        int bright = 0;
        for (int y = std::max(0, cy - 20); y < std::min(f.height(), cy + 20); ++y) {
            for (int x = std::max(0, cx - 20); x < std::min(f.width(), cx + 20); ++x) {
                if (sample(f, Plane::Y, x, y) > 128) ++bright;
            }
        }
        return bright;
    };
    // The pointer was still on the left monitor when this frame was grabbed, so the right one must
    // not show it.
    EXPECT_EQ(brightAround(right.frames[0], 800, 600), 0);
    EXPECT_GT(brightAround(right.frames[1], 800, 600), 10);
    expectColour(right.frames[1], 10, 10, kBlack);

    // Moved on, the cursor leaves nothing behind.
    XTestFakeMotionEvent(dpy, 0, 1920 + 300, 200, CurrentTime);
    XSync(dpy, False);
    right.waitForFrames(3);
    // The cursor's old place must be copied from the screen again although nothing was drawn
    // there; otherwise its image would remain in the frame.
    EXPECT_EQ(brightAround(right.frames[2], 800, 600), 0);
    EXPECT_GT(brightAround(right.frames[2], 300, 200), 10);
    async::runTask(stream->stop());
}

TEST_F(X11ScreenCaptureTest, RemovingTheMonitorStopsTheCaptureOnItsOwn) {
    Recorder right, left;
    auto rightStream = start(displayNamed("right"), right);
    auto leftStream = start(displayNamed("left"), left);
    right.waitForFrames(1);
    left.waitForFrames(1);
    xvfb.deleteMonitor("right");
    async::runUntil([&] { return right.stoppedOnItsOwn; });
    EXPECT_FALSE(left.stoppedOnItsOwn);
    const auto framesBefore = right.frames.size();
    // Draws where the removed monitor was, then on the left one. Waiting for the left frame turns
    // the main loop, so a frame from the ended capture would have its chance to arrive and be
    // counted.
    fill(QRect(1920, 0, 100, 100), 0x00ff00);
    fill(QRect(0, 0, 100, 100), 0x00ff00);
    left.waitForFrames(2);  // the other capture goes on
    EXPECT_EQ(right.frames.size(), framesBefore);
    async::runTask(rightStream->stop());
    async::runTask(rightStream->stop());  // twice is fine
    async::runTask(leftStream->stop());
}

TEST_F(X11ScreenCaptureTest, TheServerGoingAwayStopsTheCaptureOnItsOwn) {
    Recorder left;
    auto stream = start(displayNamed("left"), left);
    left.waitForFrames(1);
    // Also closes the helper's own connection, so nothing may be drawn from here on.
    xvfb.stop();
    async::runUntil([&] { return left.stoppedOnItsOwn; });
    async::runTask(stream->stop());
    // Xlib by default exits the process when a connection breaks, so reaching this line is itself
    // part of the check. With no server to connect to again, the listing has to throw.
    EXPECT_THROW(capture.displays(), ScreenCaptureError);  // and the process lives on
}

TEST_F(X11ScreenCaptureTest, NoHandlerRunsOnceStopBegan) {
    Recorder left;
    auto stream = start(displayNamed("left"), left);
    left.waitForFrames(1);
    // Frames that the capture thread has already posted are dropped.
    for (int i = 0; i < 20; ++i) fill(QRect(i * 20, 300, 10, 10), 0x00ff00);
    // The call itself begins the stop; the task is awaited only below. The count is taken in
    // between, before the main loop can turn and deliver frames that are already queued.
    auto stopping = stream->stop();
    const auto frames = left.frames.size();
    async::runTask(std::move(stopping));
    // One more turn of the loop, so that a frame still queued after the stop would be delivered
    // and change the count.
    QEventLoop().processEvents();
    EXPECT_EQ(left.frames.size(), frames);
}

TEST_F(X11ScreenCaptureTest, ACaptureThreadHandlerTakesEveryFrameWithoutTheMainLoop) {
    // Frames as the capture's thread hands them over; the main thread only waits here and never
    // turns its loop, which the queued handler would need and whose two-frame limit would stop
    // the grabs at the third frame.
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::thread::id> threads;
    bool queuedCalled = false;
    CaptureHandlers handlers;
    // Set as well, to show that it is passed over when a capture-thread handler is there.
    handlers.frame = [&](video::I420Frame) { queuedCalled = true; };
    // Runs on the capture's thread, so the list is touched only under the mutex. What it refers to
    // is declared before the stream and thus outlives it even when an assertion leaves the test
    // early.
    handlers.frameOnCaptureThread = [&](const video::I420Frame &) {
        const std::lock_guard lock(mutex);
        threads.push_back(std::this_thread::get_id());
        arrived.notify_all();
    };
    const auto waitForFrames = [&](std::size_t n) {
        std::unique_lock lock(mutex);
        // The predicate also covers frames that came before the wait began, and spurious wake-ups.
        // After 20 seconds without enough frames it returns false, which fails the assertion
        // instead of hanging.
        return arrived.wait_for(lock, 20s, [&] { return threads.size() >= n; });
    };
    auto stream = async::runTask(capture.start(displayNamed("left").id, {}, std::move(handlers), {}));
    ASSERT_TRUE(waitForFrames(1));
    for (std::size_t i = 0; i < 4; ++i) {
        fill(QRect(100, 100 + static_cast<int>(i) * 50, 40, 40), 0x00ff00);
        ASSERT_TRUE(waitForFrames(2 + i)) << "frame " << 2 + i;
    }
    async::runTask(stream->stop());
    // A queued call to the other handler would run here, before the flag is checked.
    QEventLoop().processEvents();
    EXPECT_FALSE(queuedCalled);
    const std::lock_guard lock(mutex);
    for (const auto id : threads) EXPECT_NE(id, std::this_thread::get_id());
}

// One way for start() to fail. `name` becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct StartFailureCase {
    const char *name;
    // Picks the capture for display :9999 instead of the fixture's.
    bool badServer;
    std::uint32_t displayId;
    ScreenCaptureError::Case expected;
};
class X11ScreenCaptureStartFailure : public X11ScreenCaptureTest,
                                     public testing::WithParamInterface<StartFailureCase> {};

TEST_P(X11ScreenCaptureStartFailure, Throws) {
    const auto &c = GetParam();
    // Made in both cases and outside the try, so the constructor must not throw for a server that
    // is not there; the error is due only at start() or displays().
    X11ScreenCapture nowhere(":9999");  // a display nobody runs
    if (c.badServer && QFile::exists("/tmp/.X11-unix/X9999")) GTEST_SKIP() << "display :9999 exists here";
    X11ScreenCapture &which = c.badServer ? nowhere : capture;
    Recorder r;
    try {
        async::runTask(which.start(c.displayId, {}, r.handlers(), {}));
        // Reached only when no exception came. One of another type leaves the try block and fails
        // the test through GoogleTest.
        ADD_FAILURE() << "started";
    } catch (const ScreenCaptureError &e) {
        EXPECT_EQ(e.errorCase(), c.expected);
    }
    if (c.badServer) {
        EXPECT_THROW(nowhere.displays(), ScreenCaptureError);
    }
}

// 12345 is meant as an id that neither monitor has. In the second case the id does not matter,
// because the connection fails before any display can be looked up.
INSTANTIATE_TEST_SUITE_P(
    Cases, X11ScreenCaptureStartFailure,
    testing::Values(StartFailureCase{"UnknownDisplay", false, 12345, ScreenCaptureError::Case::displayUnavailable},
                    StartFailureCase{"NoServer", true, 1, ScreenCaptureError::Case::serverUnavailable}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::capture

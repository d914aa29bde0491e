// The screen path across processes: what is drawn on an Xvfb display is captured, published by
// the host's room client through the room server, and arrives decoded at a subscriber. Runs in
// a network namespace of its own (the room server's port 7880 is fixed).
#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"
#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "hostsession/FullDisplayCapturer.h"
#include "httpd/testing/ServiceProcess.h"
#include "room/WebSocketRoom.h"
#include "room/testing/LatestFrameRenderer.h"
#include "support/RoomEventLog.h"
#include "support/TestTokens.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/Xlib.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace tolvan {
namespace {

using namespace std::chrono_literals;
using mediaserver::testing::RoomEventLog;
using Plane = video::I420Frame::Plane;

using LastPicture = room::testing::LatestFrameRenderer;

// Draws on a virtual X display and checks brightness in the pictures a second room client decodes.
// The fixture starts the room server, join connects a client to it and fill paints the root
// window; the test then publishes a captured track from one client to the other. Network and
// server run in real time, while the capturer and the rooms wait on a manual clock that moves when
// the test advances it. Pixels are read here from the Y plane as row times stride plus column,
// since a row in memory may be longer than the picture is wide.
int luma(const video::I420Frame &f, int x, int y) {
    return f.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * f.stride(Plane::Y) + x];
}

class ScreenEndToEndTest : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb.isRunning());
        // mkdtemp overwrites the six X's in place, so it needs this writable string and not a
        // literal.
        std::string pattern = (std::filesystem::temp_directory_path() / "screen-e2e-XXXXXX").string();
        m_dir = ::mkdtemp(pattern.data());
        const std::string keyFile = m_dir + "/livekit-keys";
        // The unnamed stream closes at the end of this statement, so the keys are on file before
        // the mode changes and the server starts.
        std::ofstream(keyFile) << mediaserver::testing::keyFileText();
        ::chmod(keyFile.c_str(), 0600);
        m_server = std::make_unique<httpd::testing::ServiceProcess>(
            TOLVAN_MEDIA_SERVER_EXECUTABLE,
            std::vector<std::string>{"--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--key-file", keyFile,
                                     "--config-body", R"({"rtc":{"tcp_port":57881}})"},
            std::map<std::string, std::string>{{"PATH", "/usr/bin:/bin"}});
        // The port must be the one written into the URL in join.
        ASSERT_EQ(m_server->waitUntilListening(), 7880);
    }
    void TearDown() override {
        // The server goes first, since its key file lies in the directory removed next.
        m_server.reset();
        std::filesystem::remove_all(m_dir);
    }

    std::unique_ptr<room::WebSocketRoom> join(const std::string &identity, RoomEventLog &events) {
        auto room = std::make_unique<room::WebSocketRoom>(clock);
        // Set before connecting, so that events raised during the join are logged too.
        room->setDelegate(&events);
        mediaserver::testing::TokenClaims claims;
        claims.identity = identity;
        async::runTask(room->connect({}, "ws://127.0.0.1:7880", QString::fromStdString(signToken(claims))));
        return room;
    }

    void fill(QRect r, unsigned long rgb) {
        Display *dpy = xvfb.display();
        GC gc = XCreateGC(dpy, DefaultRootWindow(dpy), 0, nullptr);
        XSetForeground(dpy, gc, rgb);
        XFillRectangle(dpy, DefaultRootWindow(dpy), gc, r.x(), r.y(), static_cast<unsigned>(r.width()),
                       static_cast<unsigned>(r.height()));
        XFreeGC(dpy, gc);
        // Xlib buffers requests. XSync sends them and waits until the X server has handled them,
        // so the drawing is on the display when fill returns.
        XSync(dpy, False);
    }

    capture::XvfbServer xvfb{QSize(1280, 720)};
    async::ManualClock clock;  // the room's time-outs and the capturer's waits; the I/O is real
    std::string m_dir;
    std::unique_ptr<httpd::testing::ServiceProcess> m_server;
};

TEST_F(ScreenEndToEndTest, WhatIsDrawnArrivesDecodedAtTheSubscriber) {
    fill(QRect(0, 0, 1280, 720), 0x000000);
    // The white square covers 0 to 319 both ways. The probe at (160, 160) is its centre, and (800,
    // 500) lies well out in the black.
    fill(QRect(0, 0, 320, 320), 0xffffff);

    RoomEventLog hostEvents, viewerEvents;
    auto picture = std::make_shared<LastPicture>();
    // Attached before the viewer joins, so no track can arrive without a renderer.
    viewerEvents.attachToEveryTrack(picture);
    auto host = join("host-1", hostEvents);
    auto viewer = join("client-1", viewerEvents);

    capture::X11ScreenCapture screen(xvfb.displayName());
    const auto displays = screen.displays();
    ASSERT_EQ(displays.size(), 1u);
    hostsession::FullDisplayCapturer capturer(screen, *host, clock);
    auto starting = capturer.start({}, displays[0].id);
    async::runUntil([&] {
        // Nobody else moves this clock, so without the step the capturer's wait would never end.
        clock.advance(100ms);  // the capturer looks for its first frame every tenth of a second
        return starting.isReady();
    });
    const auto track = async::runTask(std::move(starting));
    const auto publication = async::runTask(host->publishTrack({}, track));

    viewerEvents.waitFor(RoomEventLog::Kind::subscribed);
    EXPECT_EQ(viewerEvents.of(RoomEventLog::Kind::subscribed)[0].publication.sid, publication.sid);
    // Subscribing comes before the first decoded picture, so the picture needs a wait of its own.
    async::runUntil([&] { return !picture->last().isNull(); });
    const auto first = picture->last();
    EXPECT_EQ(first.width(), 1280);
    EXPECT_EQ(first.height(), 720);
    // The limits leave room for lossy coding and either luma range: white is nominally 235 or 255,
    // black 16 or 0.
    EXPECT_GT(luma(first, 160, 160), 200);
    EXPECT_LT(luma(first, 800, 500), 40);

    // A change on the screen follows.
    fill(QRect(640, 320, 320, 320), 0xffffff);
    // The new square spans x 640 to 959 and y 320 to 639, with (800, 480) at its centre. Older
    // black frames may still arrive first, hence a wait and not a single check.
    async::runUntil([&] {
        const auto now = picture->last();
        return luma(now, 800, 480) > 200;
    });
    EXPECT_GT(luma(picture->last(), 160, 160), 200);

    // Taken down from the source onwards: capture stops, then the track is withdrawn, then both
    // clients leave while the server still runs.
    async::runTask(capturer.stop());
    async::runTask(host->unpublishTrack(publication));
    async::runTask(viewer->disconnect());
    async::runTask(host->disconnect());
}

}  // namespace
}  // namespace tolvan

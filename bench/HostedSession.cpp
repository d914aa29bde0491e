/*
 * Sets up a hosted desktop and a controller for it, and times how long the first picture takes.
 * The constructor starts the parts in order of need: the drawing client on the virtual display,
 * then the router and the host application, then the controller with its frame handler. connect()
 * has to follow before pictures arrive; their stamps go to `decoded`, whose first readable moment
 * ends the timing. A wait for a part that runs out ends in a std::runtime_error.
 */
#include "HostedSession.h"

#include "async/testing/RunTask.h"

#include <QCoreApplication>

#include <X11/Xlib.h>

#include <csignal>
#include <stdexcept>

namespace tolvan::bench {

using namespace std::chrono_literals;

namespace {

// Moves every window over the stamp to the screen's bottom right corner: the host's own panel,
// which shows as a window at the top left of a display without a tray and a window manager,
// would hide it.
void clearStamp(Display *display) {
    const Window rootWindow = DefaultRootWindow(display);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, rootWindow, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
        // Skips windows that miss the stamp's rectangle at the origin; merely touching its edge
        // does not count. A window at x = -10, 30 wide, still covers columns 0 to 19.
        if (a.x >= kStampWidth || a.y >= kStampHeight || a.x + a.width <= 0 || a.y + a.height <= 0) continue;
        XMoveWindow(display, children[i], DisplayWidth(display, DefaultScreen(display)) - a.width,
                    DisplayHeight(display, DefaultScreen(display)) - a.height);
    }
    if (children) XFree(children);
    // Waits until the server has carried out the moves, so the windows are out of the way on
    // return.
    XSync(display, False);
}

}  // namespace

HostedSession::HostedSession(QSize screenSize) : screen(screenSize), xvfb(screenSize) {
    if (!xvfb.isRunning()) throw std::runtime_error("Xvfb did not start");
    content.setProgram(QCoreApplication::applicationDirPath() + "/desktop_content");
    content.setArguments({xvfb.displayName()});
    content.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    content.start();
    if (!content.waitForStarted(5000)) throw std::runtime_error("desktop_content did not start");

    stand.startRouter();
    app = stand.startApplication(home.path(), xvfb.displayName());
    if (!app->waitFor(QStringLiteral("status: Ready. Open Tolvan Remote"), 120s))
        throw std::runtime_error("the host never became ready");
    app->quiet();
    clearStamp(xvfb.display());

    controller = std::make_unique<e2e::ControllerStand>(stand, QStringLiteral("Bench Controller"));
    // Set before connect() can run, so that the first picture is not missed.
    controller->frames->onFrame = [this](const video::I420Frame &frame) {
        using Plane = video::I420Frame::Plane;
        decoded.shown(readStamp([&](int x, int y) {
            return frame.data(Plane::Y)[static_cast<std::ptrdiff_t>(y) * frame.stride(Plane::Y) + x] > 128;
        }));
    };
}

HostedSession::~HostedSession() {
    content.terminate();
    content.waitForFinished(5000);
    if (app) app->terminate();
}

void HostedSession::connect() {
    async::runTask(controller->model->start(stand.userID()));
    if (!e2e::eventually([&] { return !controller->state().hostAvailability.value().online.empty(); }, 30s))
        throw std::runtime_error("the host is not listed as online");
    // Taken after the host is listed, so the figure leaves out the model's start and that wait.
    // Called at 5,000,000 µs with the first readable stamp at 5,840,000, it is 840 ms.
    const std::int64_t called = monotonicMicros();
    controller->model->connect();
    if (!e2e::eventually([&] { return controller->isConnected(); }, 90s))
        throw std::runtime_error("the controller did not connect");
    if (!e2e::eventually([&] { return decoded.firstReadableAt() != 0; }, 30s))
        throw std::runtime_error("no picture of the host's screen arrived");
    m_firstPictureMs = static_cast<double>(decoded.firstReadableAt() - called) / 1000.0;
    // Windows may have come up over the stamp since the constructor's pass.
    clearStamp(xvfb.display());
    // The condition never holds, so this runs to its limit.
    e2e::eventually([] { return false; }, 3s);  // the encoder's first key frames and rate settle
}

void HostedSession::pauseContent(bool paused) {
    ::kill(static_cast<pid_t>(content.processId()), paused ? SIGSTOP : SIGCONT);
}

}  // namespace tolvan::bench

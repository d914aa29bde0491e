/*
 * Runs a TigerVNC viewer as a child process and finds the X window it opens. start() reads the
 * display's size to choose the viewer's arguments, launches it, then polls the root's children
 * until a viewable one carries the child's process id. That window id is kept in m_window, where 0
 * means not found, and the destructor ends the process.
 */
#include "VncViewerWindow.h"

#include "EndChild.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <thread>

namespace tolvan::bench {

namespace {

// The viewable top-level window whose _NET_WM_PID is `pid`, or 0.
Window windowOf(Display *display, qint64 pid) {
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) return 0;
    Window found = 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable) continue;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        // Xlib returns format 32 items as an array of unsigned long, 8 bytes each on 64-bit Linux,
        // so the value is read through that type. A window without the property leaves data null.
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data && items == 1 && format == 32 && static_cast<qint64>(*reinterpret_cast<unsigned long *>(data)) == pid)
            found = children[i];
        if (data) XFree(data);
    }
    if (children) XFree(children);
    return found;
}

}  // namespace

VncViewerWindow::VncViewerWindow(QString display, int port, QSize size)
    : m_display(std::move(display)), m_port(port), m_size(size) {}

VncViewerWindow::~VncViewerWindow() {
    // Also needed after a start() that timed out, which leaves the viewer running.
    endChild(m_process);
}

bool VncViewerWindow::start(std::string &why) {
    Display *display = XOpenDisplay(m_display.toUtf8().constData());
    if (!display) {
        why = "the viewer's display did not open";
        return false;
    }
    // On a 1920x1080 screen, a size of 1920x1080 gives -FullScreen, while 1280x720 gives -geometry
    // 1280x720+0+0.
    const bool fullScreen = m_size.width() == DisplayWidth(display, DefaultScreen(display)) &&
                            m_size.height() == DisplayHeight(display, DefaultScreen(display));
    QStringList arguments{"-display", m_display, "-ViewOnly", "-Shared", "-RemoteResize=0"};
    if (fullScreen) {
        arguments << "-FullScreen";
    } else {
        arguments << "-geometry" << QStringLiteral("%1x%2+0+0").arg(m_size.width()).arg(m_size.height());
    }
    // The double colon makes the number a TCP port; after a single colon it could be taken as a
    // display number.
    arguments << QStringLiteral("127.0.0.1::%1").arg(m_port);
    m_process.setProgram("xtigervncviewer");
    m_process.setArguments(arguments);
    m_process.setStandardOutputFile(QProcess::nullDevice());
    m_process.setStandardErrorFile(QProcess::nullDevice());
    m_process.start();
    if (!m_process.waitForStarted(5000)) {
        XCloseDisplay(display);
        why = "xtigervncviewer did not start";
        return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A started process has no mapped window yet, so the search repeats every 20 ms for up to 20
    // seconds.
    while (!m_window && m_process.state() == QProcess::Running && std::chrono::steady_clock::now() < deadline) {
        m_window = windowOf(display, m_process.processId());
        if (!m_window) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The window belongs to the viewer's own connection, so its id outlives this one.
    XCloseDisplay(display);
    if (!m_window) why = "the VNC viewer's window did not show";
    return m_window != 0;
}

}  // namespace tolvan::bench

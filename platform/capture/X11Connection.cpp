#include "capture/X11Connection.h"

#include <X11/Xlib.h>
#include <unistd.h>

#include <mutex>
#include <set>

namespace tolvan::capture {
namespace {

// Xlib has one process-wide error handler. Ours records the errors of our connections and
// hands those of any other connection to the handler that was there before.
std::mutex g_registryMutex;
std::set<Display *> g_ours;
XErrorHandler g_previous = nullptr;
XIOErrorHandler g_previousIo = nullptr;
thread_local int t_lastError = 0;

bool isOurs(Display *display) {
    const std::lock_guard lock(g_registryMutex);
    return g_ours.contains(display);
}

int recordError(Display *display, XErrorEvent *event) {
    if (!isOurs(display)) return g_previous ? g_previous(display, event) : 0;
    if (t_lastError == 0) t_lastError = event->error_code;
    return 0;
}

// A lost connection of ours goes on to its exit handler, which lets it die quietly; Xlib's
// default here would end the process.
int onConnectionLost(Display *display) {
    if (isOurs(display)) return 0;
    return g_previousIo ? g_previousIo(display) : 0;
}

}  // namespace

std::unique_ptr<X11Connection> X11Connection::open(const QString &name) {
    static std::once_flag installed;
    std::call_once(installed, [] {
        g_previous = XSetErrorHandler(recordError);
        g_previousIo = XSetIOErrorHandler(onConnectionLost);
    });
    const QByteArray utf8 = name.toUtf8();
    Display *display = XOpenDisplay(name.isEmpty() ? nullptr : utf8.constData());
    if (!display) return nullptr;
    std::unique_ptr<X11Connection> connection(new X11Connection(display));
    XSetIOErrorExitHandler(display, &X11Connection::ioExit, connection.get());
    return connection;
}

X11Connection::X11Connection(Display *display) : m_display(display) {
    const std::lock_guard lock(g_registryMutex);
    g_ours.insert(display);
}

X11Connection::~X11Connection() {
    // A connection lost inside Xlib's event reading may leave Xlib's lock taken, and closing it
    // would then wait for ever: only its socket is closed, and the rest of it is left.
    if (broken()) ::close(ConnectionNumber(m_display));
    else XCloseDisplay(m_display);
    const std::lock_guard lock(g_registryMutex);
    g_ours.erase(m_display);
}

void X11Connection::ioExit(Display *, void *self) {
    // Returning instead of exiting leaves the connection dead; Xlib makes every later call a no-op.
    static_cast<X11Connection *>(self)->m_broken = true;
}

void X11Connection::clearError() { t_lastError = 0; }

int X11Connection::syncError() {
    if (!broken()) XSync(m_display, False);
    return t_lastError;
}

int X11Connection::lastError() const { return t_lastError; }

}  // namespace tolvan::capture

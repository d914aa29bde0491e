/*
 * Covers the screen with a window of its own and records the motion, button and key events that
 * reach it. The constructor prepares the window and keyboard masks, then starts the thread that
 * reads the connection through run() and record(). The event list and the count of markers seen
 * pass between that thread and the callers under m_mutex. take() sends a marker through the server
 * and hands the events over once the thread has met it. The destructor ends and joins the thread
 * before it closes the connection.
 */
#include "input/testing/InputProbe.h"

#include <QString>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <poll.h>
#include <unistd.h>

namespace tolvan::input {
namespace {

// The character a keysym types, as UTF-8; empty for keys that type none.
std::string characterOf(KeySym sym) {
    char32_t c = 0;
    if (sym == XK_Return) c = U'\n';
    else if (sym == XK_Tab) c = U'\t';
    else if ((sym >= 0x20 && sym <= 0x7e) || (sym >= 0xa0 && sym <= 0xff)) c = static_cast<char32_t>(sym);
    else if ((sym & 0xff000000) == 0x01000000) c = static_cast<char32_t>(sym & 0x00ffffff);
    if (c == 0) return {};
    return QString::fromUcs4(&c, 1).toStdString();
}

// The state bit of the modifier that the key of `sym` belongs to, 0 when it belongs to none: a key
// found in row 3 gives 1 << 3, which is Mod1Mask.
unsigned maskHolding(Display *display, KeySym sym) {
    const KeyCode keycode = XKeysymToKeycode(display, sym);
    XModifierKeymap *map = XGetModifierMapping(display);
    unsigned mask = 0;
    for (int index = 0; index < 8 && map; ++index) {
        for (int j = 0; j < map->max_keypermod; ++j) {
            // Unused places in the map hold 0, so a keysym without a keycode would match them if 0
            // were not ruled out.
            if (keycode && map->modifiermap[index * map->max_keypermod + j] == keycode) mask = 1u << index;
        }
    }
    if (map) XFreeModifiermap(map);
    return mask;
}

}  // namespace

InputProbe::InputProbe(const QString &displayName) {
    m_display = XOpenDisplay(displayName.toUtf8().constData());
    if (!m_display || pipe(m_wakePipe) != 0) return;
    const int screen = DefaultScreen(m_display);
    XSetWindowAttributes attributes{};
    // Keeps a window manager from placing or framing the window, so it stays at 0,0 over the full
    // screen.
    attributes.override_redirect = True;
    attributes.event_mask = KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                            StructureNotifyMask;
    m_window = XCreateWindow(m_display, RootWindow(m_display, screen), 0, 0, DisplayWidth(m_display, screen),
                             DisplayHeight(m_display, screen), 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWEventMask, &attributes);
    m_marker = XInternAtom(m_display, "TOLVAN_INPUT_PROBE_MARKER", False);
    XMapRaised(m_display, m_window);
    XEvent event;
    // The server refuses the focus to a window that is not viewable yet, so the map has to be seen
    // first.
    XWindowEvent(m_display, m_window, StructureNotifyMask, &event);  // its MapNotify
    XSetInputFocus(m_display, m_window, RevertToPointerRoot, CurrentTime);
    XkbSetDetectableAutoRepeat(m_display, True, nullptr);  // a repeat is a second press, no release between
    m_altMask = maskHolding(m_display, XK_Alt_L);
    m_superMask = maskHolding(m_display, XK_Super_L);
    XSync(m_display, False);
    m_ready = true;
    // Started last: from here on run() reads the events, and the masks it may need are set.
    m_thread = std::thread([this] { run(); });
}

InputProbe::~InputProbe() {
    if (m_thread.joinable()) {
        // One byte ends the endless poll() in run(); the connection must stay open until the join,
        // as the thread still uses it.
        const char stop = 0;
        (void)!write(m_wakePipe[1], &stop, 1);
        m_thread.join();
    }
    for (const int fd : m_wakePipe) {
        if (fd >= 0) close(fd);
    }
    if (m_display) XCloseDisplay(m_display);
}

void InputProbe::run() {
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
    for (;;) {
        // Emptied before each poll(): Xlib may already have read events into its own queue, and
        // the socket would not show as readable for those.
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            record(m_display, &event);
        }
        if (poll(fds, 2, -1) < 0 || (fds[1].revents & POLLIN) || (fds[0].revents & (POLLERR | POLLHUP))) return;
    }
}

void InputProbe::record(Display *display, void *raw) {
    auto &event = *static_cast<XEvent *>(raw);
    const auto now = std::chrono::steady_clock::now();
    Event e{};
    e.seenAt = now;
    switch (event.type) {
    case MotionNotify:
        e.kind = Event::Kind::motion;
        e.x = event.xmotion.x_root;
        e.y = event.xmotion.y_root;
        e.state = event.xmotion.state;
        break;
    case ButtonPress:
    case ButtonRelease:
        e.kind = event.type == ButtonPress ? Event::Kind::buttonPress : Event::Kind::buttonRelease;
        e.x = event.xbutton.x_root;
        e.y = event.xbutton.y_root;
        e.state = event.xbutton.state;
        e.detail = event.xbutton.button;
        break;
    case KeyPress:
    case KeyRelease: {
        e.kind = event.type == KeyPress ? Event::Kind::keyPress : Event::Kind::keyRelease;
        e.x = event.xkey.x_root;
        e.y = event.xkey.y_root;
        e.state = event.xkey.state;
        e.detail = event.xkey.keycode;
        if (event.type == KeyPress) {
            // Read the keycode's mapping now: text arrives on keycodes remapped just before.
            int perKeycode = 0;
            KeySym *syms = XGetKeyboardMapping(display, static_cast<KeyCode>(e.detail), 1, &perKeycode);
            if (syms) {
                KeySym sym = syms[0];
                // The second keysym of the row is the shifted one; a key without one types its
                // first keysym with Shift too.
                if ((e.state & ShiftMask) && perKeycode > 1 && syms[1] != NoSymbol) sym = syms[1];
                // Caps Lock raises letters only: a becomes A, while 1 has no other case and stays.
                if (e.state & LockMask) {
                    KeySym lower = 0, upper = 0;
                    XConvertCase(sym, &lower, &upper);
                    sym = upper;
                }
                e.text = characterOf(sym);
                XFree(syms);
            }
        }
        break;
    }
    case MappingNotify:
        XRefreshKeyboardMapping(&event.xmapping);
        return;
    case ClientMessage:
        if (event.xclient.message_type == m_marker) {
            const std::lock_guard lock(m_mutex);
            ++m_markersSeen;
            m_changed.notify_all();
        }
        return;
    default:
        return;
    }
    // Locked only now, so the round trip for the mapping above never holds up a caller in take()
    // or waitFor().
    const std::lock_guard lock(m_mutex);
    m_events.push_back(std::move(e));
    m_changed.notify_all();
}

std::vector<InputProbe::Event> InputProbe::take() {
    if (!m_ready) return {};
    // A client message sent through a second connection comes after everything the server
    // delivered before it.
    Display *sender = XOpenDisplay(DisplayString(m_display));
    if (!sender) return {};
    XEvent marker{};
    marker.xclient.type = ClientMessage;
    marker.xclient.window = m_window;
    marker.xclient.message_type = m_marker;
    marker.xclient.format = 32;
    // With an empty event mask the server sends the message to the client that created the window,
    // which is the probe's own connection.
    XSendEvent(sender, m_window, False, NoEventMask, &marker);
    XSync(sender, False);
    XCloseDisplay(sender);
    std::unique_lock lock(m_mutex);
    // Counted, not flagged: if the first call times out, the next waits for 2, and the late first
    // marker does not satisfy it.
    const auto wanted = ++m_markersSent;
    // A marker that was seen before this line is not missed, since the condition is tested before
    // sleeping. After ten seconds the events recorded so far are returned.
    m_changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_markersSeen >= wanted; });
    return std::exchange(m_events, {});
}

bool InputProbe::waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_mutex);
    // Counts the events since the last take() and leaves them in the list; false when the time
    // runs out first.
    return m_changed.wait_for(lock, timeout, [&] { return m_events.size() >= count; });
}

}  // namespace tolvan::input

/*
 * Follows the desktops and monitors of an X screen on a background thread and keeps the latest
 * result for other threads. The thread waits for X events, takes a whole new reading when a
 * relevant one arrives, and hands it to publish(), which stores it under the mutex and tells the
 * change if it differs. The getters only copy from that stored reading and do not touch the X
 * connection. Once the thread runs, the connection belongs to it; the destructor reaches the
 * Reader only through its wake descriptor.
 */
#include "spaces/X11Spaces.h"

#include "capture/X11Connection.h"
#include "capture/X11Monitors.h"
#include "spaces/X11Properties.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <string>
#include <vector>

namespace tolvan::spaces {

// The thread's side: its connection, the atoms it watches and the descriptor that wakes it to stop.
class X11Spaces::Reader {
public:
    explicit Reader(std::unique_ptr<capture::X11Connection> connection)
        : m_connection(std::move(connection)), m_stopFd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
        Display *d = m_connection->display();
        // With False the atoms are created if nobody has used them yet, so they already match when
        // a window manager sets the properties later.
        m_wmCheck = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
        m_count = XInternAtom(d, "_NET_NUMBER_OF_DESKTOPS", False);
        m_current = XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
        m_names = XInternAtom(d, "_NET_DESKTOP_NAMES", False);
        m_utf8 = XInternAtom(d, "UTF8_STRING", False);
        int errorBase = 0;
        // RandR event types are offsets from a base the server assigns; matters() needs that base.
        m_hasRandr = XRRQueryExtension(d, &m_randrEvents, &errorBase);
    }
    ~Reader() {
        if (m_stopFd >= 0) close(m_stopFd);
    }

    // Nothing reads the eventfd back, so it stays readable: a wake that comes before the thread
    // reaches poll() still ends that poll at once.
    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = write(m_stopFd, &one, sizeof one);
    }

    void run(std::stop_token stop, X11Spaces &owner) {
        Display *d = m_connection->display();
        const Window root = DefaultRootWindow(d);
        // The server tells of a monitor set or deleted as a configure event of the root.
        XSelectInput(d, root, PropertyChangeMask | StructureNotifyMask);
        if (m_hasRandr) {
            XRRSelectInput(d, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        }
        // The first publish always tells a change, even for a reading without configuration,
        // because no earlier reading is stored to equal it.
        owner.publish(read());
        while (!stop.stop_requested()) {
            bool changed = false;
            // The queue is emptied before reading, so a burst of events costs one reading, not one
            // each.
            while (!m_connection->broken() && XPending(d) > 0) {
                XEvent event;
                XNextEvent(d, &event);
                changed = matters(event, root) || changed;  // each event is looked at
            }
            if (m_connection->broken()) break;
            if (changed) {
                owner.publish(read());
                continue;  // the reading's round trips may have queued further events
            }
            // poll() sees only the socket, not events Xlib has already queued, so it may be
            // reached only when XPending has found none. It has no timeout; the stop descriptor is
            // what ends an idle wait.
            std::array<pollfd, 2> fds{{{ConnectionNumber(d), POLLIN, 0}, {m_stopFd, POLLIN, 0}}};
            if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
            if (fds[1].revents != 0) break;
            // The server went. Reading on would raise the lost connection inside Xlib's event
            // reading, which leaves the connection's lock held and its closing stuck.
            if ((fds[0].revents & (POLLHUP | POLLERR)) != 0) break;
        }
        if (!stop.stop_requested()) owner.m_changes.end();  // the server went: nothing more will change
    }

private:
    // Tells whether the event calls for a new reading. It must run for every event, since it also
    // passes RandR events on to Xlib.
    bool matters(XEvent &event, Window root) {
        if (event.type == PropertyNotify) {
            const Atom a = event.xproperty.atom;
            return event.xproperty.window == root && (a == m_wmCheck || a == m_count || a == m_current || a == m_names);
        }
        if (event.type == DestroyNotify) return event.xdestroywindow.window == m_wmWindow;
        if (event.type == ConfigureNotify) return event.xconfigure.window == root;
        // The screen change event has the base number itself and RRNotify, which carries CRTC and
        // output changes, the next one: with a base of 89, types 89 and 90 match.
        if (m_hasRandr && event.type >= m_randrEvents && event.type <= m_randrEvents + RRNotify) {
            // Xlib caches the screen's size and configuration; this brings the cache up to date
            // before the next reading.
            XRRUpdateConfiguration(&event);
            return true;
        }
        return false;
    }

    // Its end is then told as the destruction of its check window.
    bool hasWindowManager() {
        const Window window = windowManagerWindow(*m_connection);
        // Events are selected once for each new check window. After a replacement, the destruction
        // of the old window no longer matters, because m_wmWindow has moved on.
        if (window != None && window != m_wmWindow) {
            XSelectInput(m_connection->display(), window, StructureNotifyMask);
            m_connection->syncError();  // it may have gone meanwhile
            m_wmWindow = window;
        }
        return window != None;
    }

    Reading read() {
        Display *d = m_connection->display();
        const Window root = DefaultRootWindow(d);
        Reading reading;
        const auto monitors = capture::listX11Monitors(d);
        // The UUIDs are filled in before the window manager check, so displayUuid() works on the
        // early returns too.
        for (const auto &m : monitors) reading.uuids.emplace(m.id, m.uuid);
        if (!hasWindowManager()) return reading;
        const auto count = longProperty(d, root, m_count, XA_CARDINAL);
        if (count.empty()) return reading;
        const auto current = longProperty(d, root, m_current, XA_CARDINAL);
        const auto names = stringsProperty(d, root, m_names, m_utf8);

        auto spaces = nlohmann::json::array();
        // The count comes from another client, so the list is capped at 1024 entries. Names may be
        // fewer than desktops: with 4 desktops and 2 names, desktops 2 and 3 get no "name";
        // surplus names are ignored.
        for (unsigned long i = 0; i < count.front() && i < 1024; ++i) {
            nlohmann::json space{{"type", 0}, {"id64", i}};
            if (i < names.size()) space["name"] = names[i];
            spaces.push_back(std::move(space));
        }
        auto list = nlohmann::json::array();
        for (const auto &m : monitors) {
            nlohmann::json monitor{
                {"Display Identifier", m.isMain ? std::string("Main") : m.uuid.toString(QUuid::WithoutBraces).toStdString()},
                {"Spaces", spaces}};
            // Desktops count from 0, so with 3 desktops a current value of 7 is out of range and
            // the key is left out.
            if (!current.empty() && current.front() < count.front()) {
                // The double braces make an object; single ones would make the array ["id64", n].
                monitor["Current Space"] = {{"id64", current.front()}};
            }
            list.push_back(std::move(monitor));
        }
        reading.configuration = nlohmann::json{{"SpacesDisplayConfiguration", {{"Management Data", {{"Monitors", list}}}}}};
        return reading;
    }

    std::unique_ptr<capture::X11Connection> m_connection;
    int m_stopFd;
    Atom m_wmCheck = None, m_count = None, m_current = None, m_names = None, m_utf8 = None;
    bool m_hasRandr = false;
    int m_randrEvents = 0;
    Window m_wmWindow = None;
};

std::unique_ptr<X11Spaces> X11Spaces::open(const QString &displayName) {
    auto connection = capture::X11Connection::open(displayName);
    if (!connection) return nullptr;
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<X11Spaces>(new X11Spaces(std::make_unique<Reader>(std::move(connection))));
}

X11Spaces::X11Spaces(std::unique_ptr<Reader> reader) : m_reader(std::move(reader)) {
    // Started in the body, when all members that run() uses through the owner are constructed.
    m_thread = std::jthread([this](std::stop_token stop) { m_reader->run(stop, *this); });
}

X11Spaces::~X11Spaces() {
    // The stop is requested before the wake, or the thread could wake, find no stop requested and
    // end the changes as if the server had gone. The wake is needed because a stop request alone
    // does not interrupt poll().
    m_thread.request_stop();
    m_reader->wake();
    m_thread.join();
}

void X11Spaces::publish(Reading reading) {
    {
        const std::lock_guard lock(m_mutex);
        // A property written again with the same value raises an event but gives an equal reading,
        // which is not told.
        if (m_reading == reading) return;
        m_reading = std::move(reading);
    }
    // Told after the mutex is released, so whoever it wakes can call configuration() without
    // waiting for this call.
    m_changes.tell();
}

// Empty both before the first reading and without a window manager; hasRead() tells the two apart.
std::optional<nlohmann::json> X11Spaces::configuration() const {
    const std::lock_guard lock(m_mutex);
    return m_reading ? m_reading->configuration : std::nullopt;
}

QUuid X11Spaces::displayUuid(std::uint32_t displayID) const {
    const std::lock_guard lock(m_mutex);
    if (!m_reading) return {};
    const auto found = m_reading->uuids.find(displayID);
    return found == m_reading->uuids.end() ? QUuid() : found->second;
}

bool X11Spaces::hasRead() const {
    const std::lock_guard lock(m_mutex);
    return m_reading.has_value();
}

}  // namespace tolvan::spaces

/*
 * Acts as another X application beside the clipboard under test: it owns selections, asks for
 * them, and records the keys and answers it receives. It has no thread of its own: a socket
 * notifier in Qt's event loop calls pump(), which hands each event to handle(). The calls that
 * talk to the server pump as well, because Xlib may have queued events that leave nothing on the
 * socket to notify. A long text can be sent in parts, each one put out when the requestor deletes
 * the one before.
 */
#include "clipboard/testing/SelectionProbe.h"

#include "capture/X11Connection.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QSocketNotifier>
// After Qt's headers, whose names Xlib's macros (None, Bool, Status) would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include "clipboard/X11SelectionReply.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace tolvan::clipboard {

// The one incremental answer in progress. `sent` counts the bytes already put out, and `finished`
// means that the empty last part is out but not yet taken.
struct SelectionProbe::Transfer {
    Window requestor;
    Atom property;
    Atom type;
    QByteArray data;
    qsizetype sent = 0;
    bool finished = false;
};

SelectionProbe::SelectionProbe(const QString &displayName) : m_connection(capture::X11Connection::open(displayName)) {
    // Without a connection the window and the notifier are not made. pump() allows for that, but
    // the methods that use the display need a connection.
    if (!m_connection) return;
    Display *display = m_connection->display();
    m_window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 200, 200, 0, 0, 0);
    XSelectInput(display, m_window, KeyPressMask | StructureNotifyMask | PropertyChangeMask);
    XFlush(display);
    m_notifier = std::make_unique<QSocketNotifier>(ConnectionNumber(display), QSocketNotifier::Read);
    QObject::connect(m_notifier.get(), &QSocketNotifier::activated, [this] { pump(); });
}

SelectionProbe::~SelectionProbe() {
    disconnect();
}

void SelectionProbe::disconnect() {
    // The notifier goes first, as it watches a descriptor that belongs to the connection. Calling
    // this again, as the destructor does, changes nothing.
    m_notifier.reset();
    m_connection.reset();
}

unsigned long SelectionProbe::atom(const std::string &name) const {
    return XInternAtom(m_connection->display(), name.c_str(), False);
}

std::string SelectionProbe::atomName(unsigned long value) const {
    char *name = XGetAtomName(m_connection->display(), value);
    std::string result = name ? name : "";
    if (name) XFree(name);
    return result;
}

namespace {

const char *selectionName(Selection selection) { return selection == Selection::primary ? "PRIMARY" : "CLIPBOARD"; }

}  // namespace

void SelectionProbe::own(Content content, Selection selection) {
    const Atom name = atom(selectionName(selection));
    // Stored before the selection is claimed, so that a request handled by the pump() below
    // already finds it.
    m_owned[name] = std::move(content);
    XSetSelectionOwner(m_connection->display(), name, m_window, CurrentTime);
    XSync(m_connection->display(), False);  // in effect before any later request of another client
    pump();
}

// Returns before the answer is there; it is added to m_received when its SelectionNotify is
// handled. pump() also sends the request, as XPending flushes the output once its queue is empty.
void SelectionProbe::request(const std::string &target, Selection selection) {
    XConvertSelection(m_connection->display(), atom(selectionName(selection)), atom(target), atom("PROBE_SELECTION"),
                      m_window, CurrentTime);
    pump();
}

// `count` is compared with all that m_received holds, refusals included, and not with what arrives
// during the call. Gives up after 5 s.
bool SelectionProbe::waitForReceived(std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (m_received.size() < count && std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));  // the owner answers on a thread of its own
    }
    return m_received.size() >= count;
}

void SelectionProbe::focus() {
    Display *display = m_connection->display();
    XMapRaised(display, m_window);
    XEvent event;
    do {
        // The server rejects the input focus for a window that is not viewable, so it is set only
        // after MapNotify. Other structure events read here are dropped.
        XWindowEvent(display, m_window, StructureNotifyMask, &event);
    } while (event.type != MapNotify);
    XSetInputFocus(display, m_window, RevertToParent, CurrentTime);
    XSync(display, False);
    pump();
}

void SelectionProbe::pump() {
    if (!m_connection) return;
    Display *display = m_connection->display();
    while (!m_connection->broken() && XPending(display) > 0) {
        XEvent event;
        XNextEvent(display, &event);
        handle(event);
    }
}

void SelectionProbe::handle(const XEvent &event) {
    Display *display = m_connection->display();
    switch (event.type) {
        case KeyPress: {
            // A copy, as XLookupKeysym wants a pointer to a non-const event. Index 0 gives the key
            // without its modifiers, so Control+Shift+V is recorded as "Control+Shift+v".
            XKeyEvent key = event.xkey;
            const KeySym symbol = XLookupKeysym(&key, 0);
            const char *name = XKeysymToString(symbol);
            std::string pressed;
            if (key.state & ControlMask) pressed += "Control+";
            if (key.state & ShiftMask) pressed += "Shift+";
            m_keys.push_back(pressed + (name ? name : "?"));
            // Shift+Insert pastes the primary selection, as in terminals. request() pumps from
            // within handle(); the key was recorded before, so keys stay in order.
            if (symbol == XK_Insert && (key.state & ShiftMask)) request("UTF8_STRING", Selection::primary);
            break;
        }
        case SelectionRequest:
            // With `answers` off no reply is sent at all, not even a refusal, so the requestor
            // sees an owner that hangs.
            if (answers) answer(event);
            break;
        case SelectionClear:
            m_owned.erase(event.xselectionclear.selection);
            break;
        case SelectionNotify: {
            if (event.xselection.requestor != m_window) break;
            if (event.xselection.property == None) {
                // A refusal counts as an answer, so waitForReceived() need not run into its
                // deadline.
                m_received.emplace_back(std::nullopt);
                break;
            }
            Atom type = None;
            int format = 0;
            unsigned long count = 0;
            unsigned long after = 0;
            unsigned char *data = nullptr;
            XGetWindowProperty(display, m_window, event.xselection.property, 0, 0x1FFFFFFF, True, AnyPropertyType,
                               &type, &format, &count, &after, &data);
            std::string value;
            // A list of targets is recorded as names with spaces between, such as "TARGETS
            // UTF8_STRING"; anything else is kept as its raw bytes.
            if (type == XA_ATOM && format == 32) {
                const auto *atoms = reinterpret_cast<const Atom *>(data);
                for (unsigned long i = 0; i < count; ++i) value += (i ? " " : "") + atomName(atoms[i]);
            } else if (data) {
                value.assign(reinterpret_cast<const char *>(data), count);
            }
            if (data) XFree(data);
            m_received.emplace_back(std::move(value));
            break;
        }
        case PropertyNotify:
            // The requestor deletes the property when it has taken what was there, which is the
            // signal for the next part.
            if (m_transfer && event.xproperty.window == m_transfer->requestor &&
                event.xproperty.atom == m_transfer->property && event.xproperty.state == PropertyDelete) {
                sendPart();
            }
            break;
        default:
            break;
    }
}

void SelectionProbe::answer(const XEvent &event) {
    Display *display = m_connection->display();
    const XSelectionRequestEvent &request = event.xselectionrequest;
    Atom answered = None;
    const Content &owned = m_owned[request.selection];
    const auto form =
        std::find_if(owned.begin(), owned.end(), [&](const auto &f) { return atom(f.first) == request.target; });
    if (request.target == atom("TARGETS")) {
        std::vector<Atom> targets{atom("TARGETS")};
        for (const auto &f : owned) targets.push_back(atom(f.first));
        XChangeProperty(display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(targets.data()), static_cast<int>(targets.size()));
        // 0 turns parts off, and the limit itself still goes whole: with 4, a text of 4 bytes is
        // sent at once and one of 5 in parts.
        answered = request.property;
    } else if (form != owned.end() && incrementalAbove > 0 &&
               static_cast<std::size_t>(form->second.size()) > incrementalAbove) {
        m_transfer =
            std::make_unique<Transfer>(Transfer{request.requestor, request.property, request.target, form->second});
        // Selected before the INCR notice is written, or the deletion that asks for the first part
        // could be missed. The mask is this client's own and leaves the requestor's as it is.
        XSelectInput(display, request.requestor, PropertyChangeMask);
        const long size = form->second.size();
        XChangeProperty(display, request.requestor, request.property, atom("INCR"), 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(&size), 1);
        answered = request.property;
    } else if (form != owned.end()) {
        XChangeProperty(display, request.requestor, request.property, request.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(form->second.constData()),
                        static_cast<int>(form->second.size()));
        answered = request.property;
    }
    // A form that we do not hold leaves `answered` at None, which tells the requestor it was
    // refused.
    sendSelectionReply(display, request, answered);
    XFlush(display);
}

// The next part of the incremental answer, once the requestor took the last; a part of no
// bytes ends it.
void SelectionProbe::sendPart() {
    Display *display = m_connection->display();
    auto &t = *m_transfer;
    // The empty part has been taken too, so the requestor's window need not be watched any longer.
    if (t.finished) {
        XSelectInput(display, t.requestor, NoEventMask);
        m_transfer.reset();
        return;
    }
    // With 10 bytes and a limit of 4 the parts have 4, 4, 2 and 0 bytes: at the end of the data
    // mid() gives an empty array, which sets `finished`.
    const QByteArray part = t.data.mid(t.sent, static_cast<qsizetype>(incrementalAbove));
    t.sent += part.size();
    t.finished = part.isEmpty();
    XChangeProperty(display, t.requestor, t.property, t.type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(part.constData()), static_cast<int>(part.size()));
    XFlush(display);
}

}  // namespace tolvan::clipboard

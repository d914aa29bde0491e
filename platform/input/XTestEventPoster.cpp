#include "input/XTestEventPoster.h"

#include "capture/X11Connection.h"
#include "capture/X11Monitors.h"
#include "input/PostingQueue.h"
#include "core/X11KeyCodes.h"

#include <QList>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <functional>
#include <future>
#include <iterator>
#include <string_view>
#include <thread>
#include <vector>

namespace tolvan::input {
namespace {

using protocol::isModifierKeyCode;
using protocol::x11KeyCode;

using KeyMap = std::array<char, 32>;  // one bit per keycode that is down, as XQueryKeymap gives it

bool isDown(const KeyMap &keys, unsigned keycode) { return (keys[keycode / 8] >> (keycode % 8)) & 1; }

// The keysym that types one character, or none for a control character that types nothing.
KeySym keysymFor(char32_t c) {
    if (c == U'\r' || c == U'\n') return XK_Return;
    if (c == U'\t') return XK_Tab;
    if (c < 0x20 || (c >= 0x7f && c < 0xa0)) return NoSymbol;
    if (c < 0x100) return c;  // Latin-1 keysyms are the characters themselves
    return 0x01000000 | c;    // every other character has its Unicode keysym
}

class XTestSession;
using Job = std::function<void(XTestSession *)>;  // null when the server cannot be reached
// What may go before the rest of a text, after waiting until a time point; none: the text is dropped.
using Between = std::function<std::optional<std::vector<Job>>(std::optional<std::chrono::steady_clock::time_point>)>;

// One XTest connection with what it learnt of the server's keyboard. Worker thread only.
class XTestSession {
public:
    static std::unique_ptr<XTestSession> open(const QString &displayName) {
        auto connection = capture::X11Connection::open(displayName);
        if (!connection) return nullptr;
        int event = 0, error = 0, major = 0, minor = 0;
        if (!XTestQueryExtension(connection->display(), &event, &error, &major, &minor)) return nullptr;
        return std::unique_ptr<XTestSession>(new XTestSession(std::move(connection)));
    }

    ~XTestSession() {
        // The spare keycodes get their empty mapping back.
        const KeySym none = NoSymbol;
        for (std::size_t i = 0; i < m_spares.size(); ++i) {
            if (m_spareSyms[i] != NoSymbol) XChangeKeyboardMapping(m_display, m_spares[i], 1, const_cast<KeySym *>(&none), 1);
        }
        if (broken()) return;
        setServerRepeat(true);
        XSync(m_display, False);
    }

    bool broken() const { return m_connection->broken(); }
    void flush() { XFlush(m_display); }
    void sync() { XSync(m_display, False); }

    void mouse(MouseEventType type, std::optional<DisplayPoint> at) {
        if (at) {
            const auto point = place(*at);
            if (!point) return;
            XTestFakeMotionEvent(m_display, -1, point->first, point->second, CurrentTime);
        }
        // X makes a move with a button held that button's drag by itself.
        switch (type) {
        case MouseEventType::leftDown: button(Button1, true); break;
        case MouseEventType::leftUp: button(Button1, false); break;
        case MouseEventType::rightDown: button(Button3, true); break;
        case MouseEventType::rightUp: button(Button3, false); break;
        case MouseEventType::otherDown: button(Button2, true); break;
        case MouseEventType::otherUp: button(Button2, false); break;
        default: break;
        }
    }

    void scroll(std::int32_t wheel1, std::int32_t wheel2) {
        wheel(m_verticalRemainder, wheel1, 4, 5);
        wheel(m_horizontalRemainder, wheel2, 6, 7);
    }

    void key(std::uint16_t macKeyCode, bool down, KeyFlags flags) {
        const auto keycode = x11KeyCode(macKeyCode);
        if (!keycode) return;
        if (!down) {
            XTestFakeKeyEvent(m_display, *keycode, False, CurrentTime);
            return;
        }
        KeyMap keys{};
        XQueryKeymap(m_display, keys.data());
        // A modifier key itself makes the modifier state; any other press happens with exactly
        // the modifiers of its flags held, and the state is put back after it.
        const auto undo = isModifierKeyCode(macKeyCode) ? std::vector<Fake>{} : holdOnly(flags, keys);
        // The server ignores a press of a key that is down. A repeat goes as X reports its own
        // repeats to clients, a release and a press; so does a fresh press of a held key.
        if (isDown(keys, *keycode)) XTestFakeKeyEvent(m_display, *keycode, False, CurrentTime);
        XTestFakeKeyEvent(m_display, *keycode, True, CurrentTime);
        replay(undo);
    }

    // Types `utf8`. Before each character `between` gives what may go first (none: the rest is
    // dropped), waiting until its time point when it is given one; those jobs run with the
    // modifiers as they were before the text.
    void text(const std::string &utf8, const Between &between) {
        if (m_spares.empty()) return;
        KeyMap keys{};
        XQueryKeymap(m_display, keys.data());
        auto undo = holdOnly(0, keys);
        const auto runFirst = [&](std::optional<std::chrono::steady_clock::time_point> until) {
            auto jobs = between(until);
            if (!jobs) return false;
            if (jobs->empty()) return true;
            replay(undo);
            for (auto &job : *jobs) job(this);
            XQueryKeymap(m_display, keys.data());
            undo = holdOnly(0, keys);
            return true;
        };
        char32_t previous = 0;
        for (const char32_t c : QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size())).toUcs4()) {
            const bool lineFeedOfCrLf = c == U'\n' && previous == U'\r';
            previous = c;
            const KeySym sym = keysymFor(c);
            if (sym == NoSymbol || lineFeedOfCrLf) continue;
            if (!runFirst(std::nullopt)) break;
            if (needsPauseFor(sym)) {
                // Clients catch up with the mappings of the keycodes pressed since the last pause;
                // what may go first goes meanwhile.
                XSync(m_display, False);
                const auto until = std::chrono::steady_clock::now() + kRemapPause;
                bool goOn = true;
                while (goOn && std::chrono::steady_clock::now() < until) goOn = runFirst(until);
                if (!goOn) break;
                m_sparePressed.assign(m_spares.size(), false);
            }
            const KeyCode keycode = spareFor(sym);
            XTestFakeKeyEvent(m_display, keycode, True, CurrentTime);
            XTestFakeKeyEvent(m_display, keycode, False, CurrentTime);
        }
        replay(undo);
    }

private:
    struct Fake {
        KeyCode keycode;
        bool press;
    };
    struct Modifier {
        KeyFlags flag;
        unsigned index;   // of the modifier in the server's modifier map (Shift 0, Lock 1, ...)
        KeyCode primary;  // the key pressed to hold it
    };
    static constexpr int kMaxClicksPerScroll = 100;
    static constexpr std::chrono::milliseconds kRemapPause{50};

    explicit XTestSession(std::unique_ptr<capture::X11Connection> connection)
        : m_connection(std::move(connection)), m_display(m_connection->display()) {
        const Window root = DefaultRootWindow(m_display);
        XRRSelectInput(m_display, root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        XSelectInput(m_display, root, StructureNotifyMask);  // monitor changes come as the root's configure events
        readModifierMap();
        findSpareKeycodes();
        setServerRepeat(false);
    }

    // The server would repeat a key held through XTest by itself, on top of the repeats that
    // come as events of their own: its repeat is turned off for the XTest keyboard while we
    // post (the real keyboards keep theirs).
    void setServerRepeat(bool on) {
        int opcode = 0, event = 0, error = 0;
        if (!XQueryExtension(m_display, "XInputExtension", &opcode, &event, &error)) return;
        int count = 0;
        XIDeviceInfo *devices = XIQueryDevice(m_display, XIAllDevices, &count);
        for (int i = 0; i < count; ++i) {
            const std::string_view name = devices[i].name ? devices[i].name : "";
            if (devices[i].use == XISlaveKeyboard && name.find("XTEST") != std::string_view::npos) {
                XkbChangeEnabledControls(m_display, static_cast<unsigned>(devices[i].deviceid), XkbRepeatKeysMask,
                                         on ? XkbRepeatKeysMask : 0);
            }
        }
        if (devices) XIFreeDeviceInfo(devices);
    }

    void readModifierMap() {
        XModifierKeymap *map = XGetModifierMapping(m_display);
        if (!map) return;
        for (unsigned index = 0; index < 8; ++index) {
            for (int j = 0; j < map->max_keypermod; ++j) {
                const KeyCode k = map->modifiermap[index * map->max_keypermod + j];
                if (k != 0) m_modifierKeys[index].push_back(k);
            }
        }
        XFreeModifiermap(map);
        const auto indexHolding = [this](std::uint16_t macKeyCode, unsigned fallback) {
            const KeyCode k = *x11KeyCode(macKeyCode);
            for (unsigned index = 0; index < 8; ++index) {
                if (std::ranges::find(m_modifierKeys[index], k) != m_modifierKeys[index].end()) return index;
            }
            return fallback;
        };
        m_modifiers = {{
            {KeyFlag::shift, ShiftMapIndex, *x11KeyCode(56)},
            {KeyFlag::control, ControlMapIndex, *x11KeyCode(59)},
            {KeyFlag::alternate, indexHolding(58, Mod1MapIndex), *x11KeyCode(58)},
            {KeyFlag::command, indexHolding(55, Mod4MapIndex), *x11KeyCode(55)},
        }};
    }

    // Keycodes with no keysym and no modifier: free to carry any character.
    void findSpareKeycodes() {
        int min = 0, max = 0, perKeycode = 0;
        XDisplayKeycodes(m_display, &min, &max);
        KeySym *syms = XGetKeyboardMapping(m_display, static_cast<KeyCode>(min), max - min + 1, &perKeycode);
        if (!syms) return;
        for (int k = min; k <= max; ++k) {
            const KeySym *row = syms + (k - min) * perKeycode;
            const bool empty = std::all_of(row, row + perKeycode, [](KeySym s) { return s == NoSymbol; });
            const bool modifier = std::ranges::any_of(m_modifierKeys, [k](const auto &keys) {
                return std::ranges::find(keys, static_cast<KeyCode>(k)) != keys.end();
            });
            if (empty && !modifier) m_spares.push_back(static_cast<KeyCode>(k));
        }
        XFree(syms);
        m_spareSyms.assign(m_spares.size(), NoSymbol);
        m_sparePressed.assign(m_spares.size(), false);
    }

    // The displays, read again only after the server announced a change of its monitors (the
    // only events this connection asks for), since reading them takes several round trips.
    const std::vector<capture::DisplayInfo> &displays() {
        while (XPending(m_display)) {
            XEvent event;
            XNextEvent(m_display, &event);
            m_displays.reset();
        }
        if (!m_displays) m_displays = capture::listX11Monitors(m_display);
        return *m_displays;
    }

    // The point of the display in the screen, on one of its pixels; none when it is not online.
    std::optional<std::pair<int, int>> place(const DisplayPoint &at) {
        for (const auto &display : displays()) {
            if (display.id != at.displayID) continue;
            const auto &b = display.bounds;
            const auto along = [](int origin, int length, double fraction) {
                const double p = std::floor(origin + length * fraction);
                return static_cast<int>(std::clamp(p, double(origin), double(origin + length - 1)));
            };
            return std::pair{along(b.x(), b.width(), at.x), along(b.y(), b.height(), at.y)};
        }
        return std::nullopt;
    }

    void button(unsigned number, bool press) { XTestFakeButtonEvent(m_display, number, press, CurrentTime); }

    // Adds the pixels to what is left of earlier scrolls and clicks the wheel once per whole
    // click; the rest waits for the next scroll. An absurd delta clicks at most 100 times.
    void wheel(std::int64_t &remainder, std::int32_t pixels, unsigned positive, unsigned negative) {
        remainder += pixels;
        const std::int64_t clicks = remainder / XTestEventPoster::pixelsPerWheelClick;
        remainder -= clicks * XTestEventPoster::pixelsPerWheelClick;
        const auto count = std::min<std::int64_t>(std::abs(clicks), kMaxClicksPerScroll);
        for (std::int64_t i = 0; i < count; ++i) {
            button(clicks > 0 ? positive : negative, true);
            button(clicks > 0 ? positive : negative, false);
        }
    }

    // Presses and releases modifier keys so that exactly the modifiers of `flags` are held and
    // Caps Lock is locked just when asked; returns the key events that put the state back.
    std::vector<Fake> holdOnly(KeyFlags flags, const KeyMap &keys) {
        std::vector<Fake> undo;
        const auto fake = [&](KeyCode k, bool press) {
            XTestFakeKeyEvent(m_display, k, press, CurrentTime);
            undo.push_back({k, !press});
        };
        for (const auto &m : m_modifiers) {
            std::vector<KeyCode> held;
            std::ranges::copy_if(m_modifierKeys[m.index], std::back_inserter(held),
                                 [&](KeyCode k) { return isDown(keys, k); });
            if ((flags & m.flag) && held.empty()) fake(m.primary, true);
            if (!(flags & m.flag)) {
                for (const KeyCode k : held) fake(k, false);
            }
        }
        XkbStateRec state{};
        XkbGetState(m_display, XkbUseCoreKbd, &state);
        const bool locked = state.locked_mods & LockMask;
        if (bool(flags & KeyFlag::alphaShift) != locked) {
            const KeyCode caps = *x11KeyCode(57);
            XTestFakeKeyEvent(m_display, caps, True, CurrentTime);
            XTestFakeKeyEvent(m_display, caps, False, CurrentTime);
            undo.push_back({caps, false});  // replayed backwards: a press, then this release
            undo.push_back({caps, true});
        }
        return undo;
    }

    void replay(const std::vector<Fake> &undo) {
        for (auto it = undo.rbegin(); it != undo.rend(); ++it) XTestFakeKeyEvent(m_display, it->keycode, it->press, CurrentTime);
    }

    // Whether typing `sym` maps a spare keycode pressed since the last pause. A client reads a
    // keycode's mapping when it handles the key event, so such a keycode is mapped again only
    // after a short pause, in which clients catch up.
    bool needsPauseFor(KeySym sym) const {
        if (std::ranges::find(m_spareSyms, sym) != m_spareSyms.end()) return false;
        return m_sparePressed[m_nextSpare];
    }

    // A spare keycode that types `sym`: one that already does, else the one mapped longest ago
    // (after the pause that needsPauseFor() asks for).
    KeyCode spareFor(KeySym sym) {
        for (std::size_t i = 0; i < m_spares.size(); ++i) {
            if (m_spareSyms[i] == sym) return pressed(i);
        }
        const std::size_t i = m_nextSpare;
        m_nextSpare = (m_nextSpare + 1) % m_spares.size();
        std::array<KeySym, 2> syms{sym, sym};  // the same character with and without Shift
        XChangeKeyboardMapping(m_display, m_spares[i], 2, syms.data(), 1);
        m_spareSyms[i] = sym;
        return pressed(i);
    }

    KeyCode pressed(std::size_t spare) {
        m_sparePressed[spare] = true;
        return m_spares[spare];
    }

    std::unique_ptr<capture::X11Connection> m_connection;
    Display *m_display;
    std::optional<std::vector<capture::DisplayInfo>> m_displays;
    std::array<std::vector<KeyCode>, 8> m_modifierKeys;
    std::array<Modifier, 4> m_modifiers{};
    std::vector<KeyCode> m_spares;
    std::vector<KeySym> m_spareSyms;
    std::vector<bool> m_sparePressed;  // since the last pause
    std::size_t m_nextSpare = 0;
    std::int64_t m_verticalRemainder = 0;
    std::int64_t m_horizontalRemainder = 0;
};

}  // namespace

// The queue of posting jobs and the thread that runs them against one XTestSession.
class XTestEventPoster::Worker {
public:
    using Kind = PostingQueue<Job>::Kind;

    explicit Worker(QString displayName) : m_displayName(std::move(displayName)) {
        m_thread = std::thread([this] { run(); });
        push([](XTestSession *) {});  // connects at once, so that canPost() soon knows
    }

    ~Worker() {
        m_queue.stop();
        m_thread.join();
    }

    bool refused() const { return m_refused.load(); }

    void push(Job job, Kind kind = Kind::ordered) { m_queue.push(kind, std::move(job)); }

    void pushText(std::string utf8) {
        m_queue.push(Kind::text, [this, utf8 = std::move(utf8)](XTestSession *s) {
            if (!s) return;
            const auto generation = m_typing;
            s->text(utf8, [this, generation](std::optional<std::chrono::steady_clock::time_point> until) {
                return m_queue.overtaking(generation, until);
            });
        });
    }

    void dropText() { m_queue.dropText(); }

private:
    void run() {
        std::unique_ptr<XTestSession> session;
        std::chrono::steady_clock::time_point lastAttempt;
        while (auto next = m_queue.take()) {
            if (session && session->broken()) session.reset();
            const auto now = std::chrono::steady_clock::now();
            if (!session && (lastAttempt == decltype(lastAttempt){} || now - lastAttempt >= std::chrono::seconds(1))) {
                lastAttempt = now;
                session = XTestSession::open(m_displayName);
                m_refused = !session;
            }
            m_typing = next->generation;
            next->job(session.get());
            if (session) session->flush();
        }
    }

    const QString m_displayName;
    PostingQueue<Job> m_queue;
    std::uint64_t m_typing = 0;  // worker thread: the generation of the job running
    std::atomic<bool> m_refused{false};
    std::thread m_thread;  // last: started once the rest is made
};

XTestEventPoster::XTestEventPoster(QString displayName) : m_worker(std::make_unique<Worker>(std::move(displayName))) {}

XTestEventPoster::~XTestEventPoster() = default;

bool XTestEventPoster::canPost() const {
    if (!m_worker->refused()) return true;
    m_worker->push([](XTestSession *) {});  // tries the server again, at most once a second
    return false;
}

void XTestEventPoster::postMouse(MouseEventType type, std::optional<DisplayPoint> at, int) {
    // X has no click count: clients count a press as a double click by its time and place. A
    // move with a button held is a move on X too.
    const bool move = type == MouseEventType::moved || type == MouseEventType::leftDragged ||
                      type == MouseEventType::rightDragged || type == MouseEventType::otherDragged;
    m_worker->push(
        [type, at](XTestSession *s) {
            if (s) s->mouse(type, at);
        },
        move && at ? Worker::Kind::move : Worker::Kind::ordered);
}

void XTestEventPoster::postScroll(std::int32_t wheel1, std::int32_t wheel2) {
    m_worker->push(
        [wheel1, wheel2](XTestSession *s) {
            if (s) s->scroll(wheel1, wheel2);
        },
        Worker::Kind::scroll);
}

void XTestEventPoster::postKey(std::uint16_t keyCode, bool down, KeyFlags flags, bool) {
    // A repeat and a fresh press of a held key look alike on X: see XTestSession::key().
    m_worker->push([=](XTestSession *s) {
        if (s) s->key(keyCode, down, flags);
    });
}

void XTestEventPoster::postText(const std::string &utf8) { m_worker->pushText(utf8); }

void XTestEventPoster::cancelText() { m_worker->dropText(); }

void XTestEventPoster::sync() {
    std::promise<void> done;
    m_worker->push([&done](XTestSession *s) {
        if (s) s->sync();
        done.set_value();
    });
    done.get_future().wait();
}

}  // namespace tolvan::input

#include "capture/X11CaptureStream.h"

#include "capture/ScreenCaptureError.h"
#include "capture/X11Connection.h"
#include "capture/X11Monitors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XI2.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <libyuv/convert.h>
#include <libyuv/planar_functions.h>

#include <QMetaObject>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

namespace tolvan::capture {

using namespace std::chrono;

namespace {

constexpr int kMaxFramesInFlight = 2;
// Past this many changed rectangles, one copy of the whole monitor is cheaper.
constexpr std::size_t kMaxDamageRects = 24;

QRect rectOf(const XRectangle &r) { return QRect(r.x, r.y, r.width, r.height); }

std::int64_t uptimeNs() {
    timespec ts{};
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

}  // namespace

// Everything of one capture that lives on the capture thread.
class X11CaptureStream::Session {
public:
    Session(X11Connection &connection, std::uint32_t displayId, const CaptureOptions &options)
        : m_x(connection), m_dpy(connection.display()), m_root(DefaultRootWindow(m_dpy)), m_displayId(displayId),
          m_options(options) {}

    ~Session() {
        releaseImage();
        if (m_region) XFixesDestroyRegion(m_dpy, m_region);
        if (m_damage) XDamageDestroy(m_dpy, m_damage);
        XFlush(m_dpy);
    }

    // Throws ScreenCaptureError when the capture cannot run.
    void setUp() {
        int ignore = 0, major = 0, minor = 0;
        Bool pixmaps = False;
        if (!XShmQueryVersion(m_dpy, &major, &minor, &pixmaps) ||
            !XDamageQueryExtension(m_dpy, &m_damageEvent, &ignore) ||
            !XFixesQueryExtension(m_dpy, &m_fixesEvent, &ignore) || !XFixesQueryVersion(m_dpy, &major, &minor) ||
            major < 2 || !XRRQueryExtension(m_dpy, &m_randrEvent, &ignore)) {
            throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);
        }
        if (!findMonitor()) throw ScreenCaptureError(ScreenCaptureError::Case::displayUnavailable);
        createImage();

        XRRSelectInput(m_dpy, m_root, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        // Monitors set or deleted through RandR are announced only as a configure event of the root.
        XSelectInput(m_dpy, m_root, StructureNotifyMask);
        m_damage = XDamageCreate(m_dpy, m_root, XDamageReportNonEmpty);
        m_region = XFixesCreateRegion(m_dpy, nullptr, 0);
        if (m_options.showsCursor) {
            XFixesSelectCursorInput(m_dpy, m_root, XFixesDisplayCursorNotifyMask);
            // Pointer moves damage nothing, so they are followed through raw motion events.
            int event = 0, error = 0;
            int xiMajor = 2, xiMinor = 0;
            if (XQueryExtension(m_dpy, "XInputExtension", &m_xiOpcode, &event, &error) &&
                XIQueryVersion(m_dpy, &xiMajor, &xiMinor) == Success) {
                unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
                XISetMask(bits, XI_RawMotion);
                XIEventMask mask{XIAllMasterDevices, static_cast<int>(sizeof bits), bits};
                XISelectEvents(m_dpy, m_root, &mask, 1);
            } else {
                m_xiOpcode = -1;
            }
        }
        m_x.clearError();
        if (m_x.syncError() != 0 || m_x.broken()) throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);
    }

    int fd() const { return ConnectionNumber(m_dpy); }

    // Reads every event that has arrived and notes what it changed.
    void readEvents() {
        bool damaged = false, layoutChanged = false;
        while (!m_x.broken() && XPending(m_dpy) > 0) {
            XEvent event;
            XNextEvent(m_dpy, &event);
            if (event.type == m_damageEvent + XDamageNotify) {
                damaged = true;
            } else if (event.type == m_randrEvent + RRScreenChangeNotify || event.type == m_randrEvent + RRNotify) {
                XRRUpdateConfiguration(&event);
                layoutChanged = true;
            } else if (event.type == ConfigureNotify && event.xconfigure.window == m_root) {
                layoutChanged = true;
            } else if (event.type == m_fixesEvent + XFixesCursorNotify) {
                m_cursorChanged = true;
            } else if (event.type == GenericEvent && event.xcookie.extension == m_xiOpcode) {
                m_cursorChanged = true;  // raw motion: the cookie's data is not needed
            }
        }
        if (m_x.broken()) return;
        if (layoutChanged) followLayout();
        if (damaged) takeDamage();
    }

    bool gone() const { return m_gone || m_x.broken(); }

    // Whether the picture may differ from the last frame.
    bool pending() {
        if (m_cursorChanged) {
            m_cursorChanged = false;
            if (cursorOverMonitor()) markPending();
        }
        return m_pending;
    }
    // When the first change since the last frame came.
    steady_clock::time_point pendingSince() const { return m_pendingSince; }

    // Copies what changed of the monitor, draws the cursor and converts; a null frame when the
    // server refused a copy. Only the damaged parts (and where the cursor was and is) are copied
    // and converted; the rest of the picture comes from the previous frame.
    video::I420Frame grab() {
        m_pending = false;
        const std::int64_t takenAt = uptimeNs();
        const QRect monitor(QPoint(0, 0), m_bounds.size());
        XFixesCursorImage *cursor = m_options.showsCursor ? XFixesGetCursorImage(m_dpy) : nullptr;
        QRect cursorRect;  // where this frame shows the cursor, in monitor pixels
        if (cursor) {
            m_cursorHot = QPoint(cursor->xhot, cursor->yhot);
            m_cursorSize = QSize(std::max<int>(cursor->width, 1), std::max<int>(cursor->height, 1));
            cursorRect = QRect(cursor->x - cursor->xhot - m_bounds.x(), cursor->y - cursor->yhot - m_bounds.y(),
                               cursor->width, cursor->height) & monitor;
        }
        std::vector<QRect> parts;
        const bool whole = m_whole || m_previous.isNull() || m_damaged.size() > kMaxDamageRects;
        if (whole) {
            parts.push_back(monitor);
        } else {
            parts = m_damaged;
            if (m_lastCursor.isValid()) parts.push_back(m_lastCursor);
            if (cursorRect.isValid()) parts.push_back(cursorRect);
        }
        m_damaged.clear();

        Pooled &pooled = freeBuffer();
        video::I420Frame frame = pooled.frame.withTimestamp(takenAt);
        if (!whole) catchUp(pooled);
        pooled.stale.clear();
        pooled.wholeStale = false;
        bool copied = true;
        for (const QRect &part : parts) {
            const QRect r = aligned(part) & monitor;
            if (r.isEmpty()) continue;
            if (!(copied = copyPart(r, frame, cursor))) break;
        }
        if (cursor) XFree(cursor);
        if (!copied) {
            // The monitor reaches past the screen for a moment while the layout changes; the
            // RandR event that follows says what became of it.
            m_whole = true;
            pooled.wholeStale = true;
            return {};
        }
        m_whole = false;
        m_lastCursor = cursorRect;
        m_previous = frame;
        // Every other buffer now differs from the last frame where this one was grabbed.
        for (Pooled &other : m_pool) {
            if (&other == &pooled || other.wholeStale) continue;
            for (const QRect &part : parts) other.stale.push_back(aligned(part) & monitor);
            if (other.stale.size() > kMaxDamageRects) other.wholeStale = true;
        }
        return frame;
    }

private:
    // A picture buffer the capture writes frames into, again once no one holds its last frame:
    // where it differs from the last frame (`stale`, or all of it) is copied from that frame first.
    struct Pooled {
        video::I420Frame frame;
        std::vector<QRect> stale;
        bool wholeStale = true;
    };
    static constexpr std::size_t kPoolSize = 4;

    // Whole 2 x 2 blocks, so that every chroma sample of a part is computed afresh.
    static QRect aligned(const QRect &part) {
        return QRect(QPoint(part.left() & ~1, part.top() & ~1), QPoint(part.right() | 1, part.bottom() | 1));
    }

    // A buffer whose frames no one holds any more (a new one while the pool is not full, or, past
    // that, one of its own that is not kept).
    Pooled &freeBuffer() {
        for (Pooled &p : m_pool) {
            if (!p.frame.isShared()) {
                std::atomic_thread_fence(std::memory_order_acquire);  // its last holder is done reading
                return p;
            }
        }
        Pooled fresh{video::I420Frame(m_bounds.width(), m_bounds.height()), {}, true};
        if (m_pool.size() < kPoolSize) return m_pool.emplace_back(std::move(fresh));
        m_spare = std::move(fresh);
        return m_spare;
    }

    // Brings `pooled` up to the last frame where it differs from it.
    void catchUp(Pooled &pooled) {
        using Plane = video::I420Frame::Plane;
        const video::I420Frame &p = m_previous;
        const video::I420Frame &f = pooled.frame;
        const auto copy = [&](const QRect &r) {
            for (const Plane plane : {Plane::Y, Plane::U, Plane::V}) {
                const int shift = plane == Plane::Y ? 0 : 1;
                const int x = r.x() >> shift, y = r.y() >> shift;
                const int w = std::min(f.planeWidth(plane), (r.right() + 1 + shift) >> shift) - x;
                const int h = std::min(f.planeHeight(plane), (r.bottom() + 1 + shift) >> shift) - y;
                libyuv::CopyPlane(p.data(plane) + static_cast<std::ptrdiff_t>(y) * p.stride(plane) + x, p.stride(plane),
                                  f.mutableData(plane) + static_cast<std::ptrdiff_t>(y) * f.stride(plane) + x,
                                  f.stride(plane), w, h);
            }
        };
        if (pooled.wholeStale) {
            copy(QRect(QPoint(0, 0), m_bounds.size()));
        } else {
            for (const QRect &r : pooled.stale) copy(r);
        }
        pooled.wholeStale = false;
    }

    void markPending() {
        if (!m_pending) m_pendingSince = steady_clock::now();
        m_pending = true;
    }

    bool findMonitor() {
        for (const auto &d : listX11Monitors(m_dpy)) {
            if (d.id == m_displayId) {
                m_bounds = d.bounds;
                return true;
            }
        }
        return false;
    }

    void followLayout() {
        const QRect before = m_bounds;
        if (!findMonitor()) {
            m_gone = true;
            return;
        }
        if (m_bounds.size() != before.size()) {
            releaseImage();
            createImage();
            m_previous = {};
            m_pool.clear();
        }
        m_whole = true;
        markPending();
    }

    void takeDamage() {
        XDamageSubtract(m_dpy, m_damage, None, m_region);
        int count = 0;
        XRectangle bounds{};
        XRectangle *rects = XFixesFetchRegionAndBounds(m_dpy, m_region, &count, &bounds);
        for (int i = 0; i < count; ++i) {
            const QRect part = rectOf(rects[i]) & m_bounds;
            if (part.isEmpty()) continue;
            markPending();
            if (m_damaged.size() <= kMaxDamageRects) m_damaged.push_back(part.translated(-m_bounds.topLeft()));
        }
        if (rects) XFree(rects);
    }

    bool cursorOverMonitor() {
        Window rootReturn = 0, child = 0;
        int x = 0, y = 0, wx = 0, wy = 0;
        unsigned int mask = 0;
        if (!XQueryPointer(m_dpy, m_root, &rootReturn, &child, &x, &y, &wx, &wy, &mask)) return false;
        const QRect now(x - m_cursorHot.x(), y - m_cursorHot.y(), m_cursorSize.width(), m_cursorSize.height());
        // Also when it just left: the last frame still shows it.
        return now.intersects(m_bounds) || m_lastCursor.isValid();
    }

    // Copies one part of the monitor (monitor pixels) into the start of the shared segment, draws
    // the cursor on it and converts it into its place in `frame`.
    bool copyPart(const QRect &r, video::I420Frame &frame, const XFixesCursorImage *cursor) {
        const int screen = DefaultScreen(m_dpy);
        XImage *part = XShmCreateImage(m_dpy, DefaultVisual(m_dpy, screen), static_cast<unsigned>(DefaultDepth(m_dpy, screen)),
                                       ZPixmap, m_shm.shmaddr, &m_shm, static_cast<unsigned>(r.width()),
                                       static_cast<unsigned>(r.height()));
        if (!part) return false;
        m_x.clearError();
        const bool ok = XShmGetImage(m_dpy, m_root, part, m_bounds.x() + r.x(), m_bounds.y() + r.y(), AllPlanes);
        if (ok) {
            if (cursor) drawCursor(part, r, *cursor);
            using Plane = video::I420Frame::Plane;
            const auto at = [&](Plane p, int x, int y) {
                return frame.mutableData(p) + static_cast<std::ptrdiff_t>(y) * frame.stride(p) + x;
            };
            libyuv::ARGBToI420(reinterpret_cast<const std::uint8_t *>(part->data), part->bytes_per_line,
                               at(Plane::Y, r.x(), r.y()), frame.stride(Plane::Y), at(Plane::U, r.x() / 2, r.y() / 2),
                               frame.stride(Plane::U), at(Plane::V, r.x() / 2, r.y() / 2), frame.stride(Plane::V),
                               r.width(), r.height());
        }
        part->data = nullptr;  // the segment is not the image's to free
        XDestroyImage(part);
        return ok;
    }

    // Draws the cursor over the copied part `r` (monitor pixels) of the monitor.
    void drawCursor(XImage *part, const QRect &r, const XFixesCursorImage &cursor) {
        const int left = cursor.x - cursor.xhot - m_bounds.x(), top = cursor.y - cursor.yhot - m_bounds.y();
        const QRect drawn = QRect(left, top, cursor.width, cursor.height) & r;
        for (int row = drawn.top(); row <= drawn.bottom() && !drawn.isEmpty(); ++row) {
            auto *out = reinterpret_cast<std::uint8_t *>(part->data) +
                        static_cast<std::ptrdiff_t>(row - r.y()) * part->bytes_per_line;
            const unsigned long *in = cursor.pixels + static_cast<std::ptrdiff_t>(row - top) * cursor.width;
            for (int col = drawn.left(); col <= drawn.right(); ++col) {
                // Premultiplied ARGB in the low 32 bits, over B, G, R, X bytes.
                const unsigned long p = in[col - left];
                const unsigned alpha = (p >> 24) & 0xff;
                if (alpha == 0) continue;
                std::uint8_t *px = out + static_cast<std::ptrdiff_t>(col - r.x()) * 4;
                for (int c = 0; c < 3; ++c) {
                    const unsigned src = (p >> (8 * c)) & 0xff;
                    px[c] = static_cast<std::uint8_t>(std::min(255u, src + px[c] * (255 - alpha) / 255));
                }
            }
        }
    }

    void createImage() {
        const int screen = DefaultScreen(m_dpy);
        m_image = XShmCreateImage(m_dpy, DefaultVisual(m_dpy, screen), static_cast<unsigned>(DefaultDepth(m_dpy, screen)),
                                  ZPixmap, nullptr, &m_shm, static_cast<unsigned>(m_bounds.width()),
                                  static_cast<unsigned>(m_bounds.height()));
        if (!m_image) throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);
        if (m_image->bits_per_pixel != 32 || m_image->byte_order != LSBFirst || m_image->red_mask != 0xff0000 ||
            m_image->green_mask != 0xff00 || m_image->blue_mask != 0xff) {
            XDestroyImage(m_image);
            m_image = nullptr;
            throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);
        }
        m_shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(m_image->bytes_per_line) * m_image->height,
                             IPC_CREAT | 0600);
        if (m_shm.shmid < 0) {
            XDestroyImage(m_image);
            m_image = nullptr;
            throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);
        }
        m_shm.shmaddr = m_image->data = static_cast<char *>(shmat(m_shm.shmid, nullptr, 0));
        m_shm.readOnly = False;
        m_x.clearError();
        const bool attached = XShmAttach(m_dpy, &m_shm) && m_x.syncError() == 0;
        shmctl(m_shm.shmid, IPC_RMID, nullptr);  // goes once both sides have detached
        if (!attached) {
            shmdt(m_shm.shmaddr);
            m_image->data = nullptr;
            XDestroyImage(m_image);
            m_image = nullptr;
            throw ScreenCaptureError(ScreenCaptureError::Case::unsupported);  // e.g. a server on another machine
        }
        m_attached = true;
    }

    void releaseImage() {
        if (!m_image) return;
        if (m_attached) XShmDetach(m_dpy, &m_shm);
        XSync(m_dpy, False);
        shmdt(m_shm.shmaddr);
        m_image->data = nullptr;
        XDestroyImage(m_image);
        m_image = nullptr;
        m_attached = false;
    }

    X11Connection &m_x;
    Display *m_dpy;
    Window m_root;
    const std::uint32_t m_displayId;
    const CaptureOptions m_options;
    int m_damageEvent = 0, m_fixesEvent = 0, m_randrEvent = 0, m_xiOpcode = -1;
    Damage m_damage = 0;
    XserverRegion m_region = 0;
    XImage *m_image = nullptr;
    XShmSegmentInfo m_shm{};
    bool m_attached = false;
    QRect m_bounds;
    bool m_pending = true;  // the first frame comes at once
    steady_clock::time_point m_pendingSince = steady_clock::now();
    bool m_gone = false;
    bool m_cursorChanged = false;
    QRect m_lastCursor;  // where the last frame shows the cursor, in monitor pixels
    std::vector<QRect> m_damaged;  // what changed since the last frame, in monitor pixels
    bool m_whole = true;           // the next frame is copied whole
    video::I420Frame m_previous;   // the last frame, which the next one starts from
    std::vector<Pooled> m_pool;    // the buffers of the frames, the last one's among them
    Pooled m_spare;                // a frame's buffer while every pooled one is held
    QPoint m_cursorHot;
    QSize m_cursorSize{32, 32};
};

X11CaptureStream::X11CaptureStream(QString displayName, std::uint32_t displayId, CaptureOptions options,
                                   CaptureHandlers handlers)
    : m_displayName(std::move(displayName)), m_displayId(displayId), m_options(options),
      m_handlers(std::move(handlers)), m_wakeFd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
    m_thread = std::thread([this] { run(); });
}

X11CaptureStream::~X11CaptureStream() {
    m_stopping = true;
    m_stopRequested = true;
    wakeThread();
    if (m_thread.joinable()) m_thread.join();
    if (m_wakeFd >= 0) close(m_wakeFd);
}

QCoro::Task<> X11CaptureStream::started(std::stop_token stop) { co_await m_setUp.wait(stop); }

QCoro::Task<> X11CaptureStream::stop() {
    m_stopping = true;
    m_stopRequested = true;
    wakeThread();
    co_await m_ended.wait({});
    if (m_thread.joinable()) m_thread.join();  // has ended: returns at once
}

void X11CaptureStream::wakeThread() {
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0) [[maybe_unused]] auto n = write(m_wakeFd, &one, sizeof one);
}

void X11CaptureStream::post(std::function<void()> call) {
    QMetaObject::invokeMethod(&m_receiver, std::move(call), Qt::QueuedConnection);
}

void X11CaptureStream::onFrame(video::I420Frame frame) {
    if (m_inFlight.fetch_sub(1) == kMaxFramesInFlight) wakeThread();
    if (!m_stopping && m_handlers.frame) m_handlers.frame(std::move(frame));
}

void X11CaptureStream::run() {
    const auto end = [this] { m_ended.complete(true); };
    const auto connection = X11Connection::open(m_displayName);
    if (!connection) {
        m_setUp.fail(std::make_exception_ptr(ScreenCaptureError(ScreenCaptureError::Case::serverUnavailable)));
        end();
        return;
    }
    std::optional<Session> session;
    try {
        session.emplace(*connection, m_displayId, m_options);
        session->setUp();
    } catch (const ScreenCaptureError &) {
        session.reset();
        m_setUp.fail(std::current_exception());
        end();
        return;
    }
    m_setUp.complete(true);

    // The interval runs from the change that the previous frame was taken for, not from its grab:
    // counted from the grab, one late grab (a busy machine, a change that came just too early)
    // would push every later one back by as much, for good, whenever the screen changes at the
    // capture's own rate. Any three grabs still span at least one interval.
    const auto interval = m_options.minimumInterval;
    std::optional<steady_clock::time_point> lastServed;  // when the last frame's change came
    while (!m_stopRequested) {
        session->readEvents();
        if (session->gone()) {
            post([this] {
                if (!m_stopping && m_handlers.stoppedOnItsOwn) m_handlers.stoppedOnItsOwn();
            });
            break;
        }
        std::optional<nanoseconds> timeout;  // none: until an event or a wake
        if (session->pending() && m_inFlight.load() < kMaxFramesInFlight) {
            const auto now = steady_clock::now();
            const auto due = lastServed ? *lastServed + interval : now;
            if (now >= due) {
                lastServed = session->pendingSince();
                auto frame = session->grab();
                if (!frame.isNull() && m_handlers.frameOnCaptureThread) {
                    m_handlers.frameOnCaptureThread(frame);
                } else if (!frame.isNull()) {
                    m_inFlight.fetch_add(1);
                    post([this, frame = std::move(frame)]() mutable { onFrame(std::move(frame)); });
                }
                continue;
            }
            timeout = due - now;
        }
        XFlush(connection->display());
        // The round trips of the damage, layout and cursor checks read what the server sent
        // meanwhile into Xlib's queue, where the poll of the socket would not see it.
        if (XEventsQueued(connection->display(), QueuedAlready) > 0) continue;
        pollfd fds[2] = {{session->fd(), POLLIN, 0}, {m_wakeFd, POLLIN, 0}};
        timespec ts{};
        if (timeout) {
            ts.tv_sec = static_cast<time_t>(duration_cast<seconds>(*timeout).count());
            ts.tv_nsec = static_cast<long>((*timeout % seconds(1)).count());
        }
        ppoll(fds, 2, timeout ? &ts : nullptr, nullptr);
        if (fds[1].revents & POLLIN) {
            std::uint64_t count = 0;
            [[maybe_unused]] auto n = read(m_wakeFd, &count, sizeof count);
        }
        if (fds[0].revents & (POLLHUP | POLLERR)) {
            XNoOp(connection->display());  // lets Xlib notice the lost connection
            XFlush(connection->display());
        }
    }
    session.reset();
    end();
}

}  // namespace tolvan::capture

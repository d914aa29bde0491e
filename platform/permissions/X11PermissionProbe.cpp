/*
 * Finds out whether the screen can be captured and events posted by trying both on a fresh X
 * connection, and limits how long a caller waits for the answer. probe() runs probeNow() on a
 * detached thread and waits on a condition variable, while the thread publishes its findings in
 * Shared under the mutex. Both sides hold Shared, so a thread stuck on a stalled server can
 * outlive the object and still has somewhere to write.
 */
#include "permissions/X11PermissionProbe.h"

#include "capture/X11Connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace tolvan::permissions {
namespace {

// Whether an XShm grab of one pixel of the root window works on the connection.
bool grabsRoot(capture::X11Connection &connection) {
    Display *display = connection.display();
    if (!XShmQueryExtension(display)) return false;
    const int screen = DefaultScreen(display);
    XShmSegmentInfo segment{};
    XImage *image = XShmCreateImage(display, DefaultVisual(display, screen),
                                    static_cast<unsigned>(DefaultDepth(display, screen)), ZPixmap, nullptr, &segment,
                                    1, 1);
    if (!image) return false;
    bool grabbed = false;
    segment.shmid = shmget(IPC_PRIVATE, static_cast<size_t>(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    if (segment.shmid >= 0) {
        segment.shmaddr = image->data = static_cast<char *>(shmat(segment.shmid, nullptr, 0));
        // Marked for removal before the result of shmat is looked at, so a failed attach leaves no
        // segment behind either.
        shmctl(segment.shmid, IPC_RMID, nullptr);  // goes once both ends detached
        if (segment.shmaddr != reinterpret_cast<char *>(-1)) {
            segment.readOnly = False;
            connection.clearError();
            if (XShmAttach(display, &segment)) {
                grabbed = XShmGetImage(display, RootWindow(display, screen), image, 0, 0, AllPlanes) &&
                          connection.syncError() == 0;
                XShmDetach(display, &segment);
                XSync(display, False);
            }
            shmdt(segment.shmaddr);
        }
    }
    // XDestroyImage would free the data as heap memory, which shared memory is not.
    image->data = nullptr;
    XDestroyImage(image);
    return grabbed;
}

}  // namespace

struct X11PermissionProbe::Shared {
    std::mutex mutex;
    std::condition_variable ended;
    bool running = false;
    std::uint64_t endedProbes = 0;
    Findings last;
};

X11PermissionProbe::X11PermissionProbe(QString display, std::chrono::milliseconds bound)
    : m_display(std::move(display)), m_bound(bound), m_shared(std::make_shared<Shared>()) {}

X11PermissionProbe::~X11PermissionProbe() = default;

PermissionProbe::Findings X11PermissionProbe::probeNow(const QString &name) {
    if (name.isEmpty()) return {};
    const auto connection = capture::X11Connection::open(name);
    if (!connection) return {};
    int event = 0, error = 0, major = 0, minor = 0;
    Findings findings;
    findings.eventPosting = XTestQueryExtension(connection->display(), &event, &error, &major, &minor);
    findings.screenCapture = grabsRoot(*connection);
    // A connection that broke during the checks voids both answers, so a half-finished probe
    // grants nothing.
    if (connection->broken()) return {};
    return findings;
}

PermissionProbe::Findings X11PermissionProbe::probe() {
    if (m_display.isEmpty()) return {};
    std::unique_lock lock(m_shared->mutex);
    // A probe still running (a stalled server) is waited for again; none is started beside it.
    const auto before = m_shared->endedProbes;
    if (!m_shared->running) {
        m_shared->running = true;
        std::thread([shared = m_shared, display = m_display] {
            // Runs without the mutex, so a stalled server does not keep other callers of probe()
            // from locking it.
            const auto findings = probeNow(display);
            const std::lock_guard done(shared->mutex);
            shared->last = findings;
            shared->running = false;
            ++shared->endedProbes;
            shared->ended.notify_all();
        }).detach();
    }
    // Waiting releases the mutex, which the thread needs to publish. Comparing counts ignores
    // spurious wakeups: with `before` at 3, the wait ends early only once a probe has raised the
    // count to 4.
    m_shared->ended.wait_for(lock, m_bound, [&] { return m_shared->endedProbes != before; });
    return m_shared->last;
}

}  // namespace tolvan::permissions

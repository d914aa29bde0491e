/*
 * Reads and writes of the X selections are queued as jobs for one worker thread, which alone uses
 * the connection once it runs. Its loop runs the jobs, handles the X events, gives up a read that
 * waited too long, then sleeps in poll() until the socket, an eventfd or a read's deadline wakes
 * it. Reads wait in m_reads with the first in progress; its answer arrives by SelectionNotify,
 * then by PropertyNotify when sent in parts. Written text stays in m_owned, from which other
 * clients' requests are answered.
 */
#include "clipboard/X11Clipboard.h"

#include "async/OneShot.h"
#include "capture/X11Connection.h"

#include <QString>
// After our headers, whose names Xlib's macros (None, Bool, Status) would replace.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>
#include "clipboard/X11SelectionReply.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvan::clipboard {
namespace {

using SteadyClock = std::chrono::steady_clock;
using TextResult = async::OneShot<SelectionText>;

// How long an owner may take to answer one conversion, or one step of an incremental one.
constexpr auto kReadTimeout = std::chrono::seconds(2);
// The longest property we read at once, in 32-bit units as XGetWindowProperty counts.
constexpr long kWholeProperty = 0x1FFFFFFF;

// The Latin-1 form of `utf8` that STRING carries, or none when it has other characters.
std::optional<std::string> toLatin1(const std::string &utf8) {
    // The check runs on UTF-16 units, and both halves of a surrogate pair are above 0xFF, so an
    // emoji is turned down like any other character beyond Latin-1. "é" (U+00E9) passes, "€"
    // (U+20AC) does not.
    const QString text = QString::fromStdString(utf8);
    if (std::any_of(text.begin(), text.end(), [](QChar c) { return c.unicode() > 0xFF; })) return std::nullopt;
    return text.toLatin1().toStdString();
}

}  // namespace

// Everything on the X connection. Jobs posted from other threads run on the worker's thread,
// between the events; once the thread ended (destroyed, or the connection broke) every job and
// read left is answered as failed.
class X11Clipboard::Worker {
public:
    Worker(std::unique_ptr<capture::X11Connection> connection, int xfixesEventBase, int wake);
    ~Worker();

    void read(Selection selection, TextResult result);
    void write(std::string text, async::OneShot<bool> result);

private:
    // Exactly one of the two is called: run on the worker's thread, or abandon once that thread
    // has ended its loop. Each must complete the caller's result, or its coroutine would wait on.
    struct Job {
        std::function<void()> run;
        std::function<void()> abandon;
    };
    // A queued read. It stays at the front of m_reads from startRead() until finishRead() removes
    // it, so a reference to it must not be used after finishRead().
    struct Read {
        TextResult result;
        Atom selection = None;
        Window owner = None;  // the owner asked
        Atom target = None;   // None until its conversion was asked for
        Atom type = None;
        bool incremental = false;
        std::string data;
        // Set anew by each conversion and each part received, so it bounds the owner's silence and
        // not the length of a whole transfer.
        SteadyClock::time_point deadline;
    };

    void post(Job job);
    void run(std::stop_token stop);
    void runJobs();
    void drainEvents();
    void handle(XEvent &event);
    bool expireRead();

    void startRead();
    void onNewOwner(Atom selection, Window owner);
    void convert(Atom target);
    void finishRead(std::optional<std::string> text);
    std::optional<std::string> decoded(Atom type, std::string data) const;
    std::optional<std::string> takeProperty(Atom &type);
    void onSelectionNotify(const XSelectionEvent &event);
    void onPropertyNotify(const XPropertyEvent &event);

    void onSelectionRequest(const XSelectionRequestEvent &event);
    bool answer(const XSelectionRequestEvent &event, const std::string &owned, Atom property);

    std::unique_ptr<capture::X11Connection> m_connection;
    Display *m_display;
    int m_xfixesEventBase;
    int m_wake;  // an eventfd: jobs are waiting
    Window m_window;
    Atom m_clipboard, m_primary, m_targets, m_utf8, m_text, m_plainUtf8, m_incr, m_property;

    std::deque<Read> m_reads;             // the first is in progress; worker thread only
    std::map<Atom, std::string> m_owned;  // the text we offer, by the selections we own

    std::mutex m_mutex;
    std::vector<Job> m_jobs;
    // Guarded by m_mutex, and set in the same locked step that takes the last jobs: a later post()
    // sees it and abandons its job instead of queueing it for nobody.
    bool m_ended = false;
    std::jthread m_thread;  // last: started once everything above is set
};

// Runs on the caller's thread and uses the display freely, as the worker's thread starts in the
// last statement. The initializers rely on m_connection being declared before m_display, which is
// read from it.
X11Clipboard::Worker::Worker(std::unique_ptr<capture::X11Connection> connection, int xfixesEventBase, int wake)
    : m_connection(std::move(connection)),
      m_display(m_connection->display()),
      m_xfixesEventBase(xfixesEventBase),
      m_wake(wake) {
    // The window is never mapped: it is there to own the selections, to ask for conversions and to
    // hold the property that answers arrive on.
    m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
    // Without this mask no PropertyNotify would arrive, and an incremental read would time out
    // after its first step.
    XSelectInput(m_display, m_window, PropertyChangeMask);
    const auto atom = [this](const char *name) { return XInternAtom(m_display, name, False); };
    m_clipboard = atom("CLIPBOARD");
    m_primary = XA_PRIMARY;
    m_targets = atom("TARGETS");
    m_utf8 = atom("UTF8_STRING");
    m_text = atom("TEXT");
    m_plainUtf8 = atom("text/plain;charset=utf-8");
    m_incr = atom("INCR");
    m_property = atom("TOLVAN_CLIPBOARD");
    // Covers a new owner as well as one that goes away by destroying its window or closing its
    // connection, so that a read in progress need not wait out its deadline.
    for (const Atom selection : {m_clipboard, m_primary}) {
        XFixesSelectSelectionInput(m_display, m_window, selection,
                                   XFixesSetSelectionOwnerNotifyMask | XFixesSelectionWindowDestroyNotifyMask |
                                       XFixesSelectionClientCloseNotifyMask);
    }
    XFlush(m_display);
    m_thread = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
}

// The stop request alone does not end a poll() without a timeout, so the eventfd is written after
// it. The descriptor is closed after the join, since the loop polls it until then.
X11Clipboard::Worker::~Worker() {
    m_thread.request_stop();
    eventfd_write(m_wake, 1);
    m_thread.join();
    close(m_wake);
}

void X11Clipboard::Worker::post(Job job) {
    {
        const std::lock_guard lock(m_mutex);
        if (!m_ended) {
            m_jobs.push_back(std::move(job));
            eventfd_write(m_wake, 1);
            return;
        }
    }
    // Outside the lock, so that whatever the completed result sets off cannot meet a held m_mutex.
    job.abandon();
}

void X11Clipboard::Worker::read(Selection selection, TextResult result) {
    const Atom atom = selection == Selection::primary ? m_primary : m_clipboard;
    post({[this, result, atom] {
              auto &read = m_reads.emplace_back();
              read.result = result;
              read.selection = atom;
              // Started here only when no other read is ahead of it; otherwise finishRead() starts
              // it when its turn comes.
              if (m_reads.size() == 1) startRead();
          },
          [result] { result.complete({}); }});
}

void X11Clipboard::Worker::write(std::string text, async::OneShot<bool> result) {
    post({[this, text = std::move(text), result]() mutable {
              bool owned = true;
              for (const Atom selection : {m_clipboard, m_primary}) {
                  m_owned[selection] = text;
                  XSetSelectionOwner(m_display, selection, m_window, CurrentTime);
                  // XSetSelectionOwner reports no failure, so the server is asked who owns the
                  // selection now. If just one of the two was taken, that one keeps its text
                  // although the write is answered with false.
                  if (XGetSelectionOwner(m_display, selection) != m_window) {
                      m_owned.erase(selection);
                      owned = false;
                  }
              }
              drainEvents();  // our own change of owner is seen before the write is answered
              result.complete(owned);
          },
          [result] { result.complete(false); }});
}

void X11Clipboard::Worker::run(std::stop_token stop) {
    pollfd fds[2] = {{ConnectionNumber(m_display), POLLIN, 0}, {m_wake, POLLIN, 0}};
    while (!stop.stop_requested() && !m_connection->broken()) {
        runJobs();
        drainEvents();
        // finishRead() may have started the next read, which has a deadline of its own, so the
        // loop begins again before a timeout is worked out.
        if (expireRead()) continue;
        XFlush(m_display);
        // Xlib may already have moved events from the socket to its own queue, where poll() cannot
        // see them. The check comes after the flush, which can read events too.
        if (XEventsQueued(m_display, QueuedAlready) > 0) continue;
        int timeout = -1;
        if (!m_reads.empty() && m_reads.front().target != None) {
            // Rounded up: with 0.4 ms left, a timeout cut to 0 would make the loop spin until the
            // deadline, while 1 ms sleeps past it.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(m_reads.front().deadline - SteadyClock::now());
            // A deadline that passed since expireRead() gives a negative count, which poll() would
            // take as no timeout at all; 0 returns at once.
            timeout = static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
        }
        poll(fds, 2, timeout);
        eventfd_t ignored = 0;
        // One read resets the counter however many posts raised it. As the jobs are taken after
        // this, a post that comes in between either has its job taken then or leaves the counter
        // raised for the next poll().
        if (fds[1].revents & POLLIN) eventfd_read(m_wake, &ignored);
    }
    std::vector<Job> left;
    {
        const std::lock_guard lock(m_mutex);
        m_ended = true;
        left.swap(m_jobs);
    }
    for (const auto &job : left) job.abandon();
    // The empty result says that the selection has no owner and no text, the same answer that an
    // abandoned read gets.
    for (auto &read : m_reads) read.result.complete({});
    m_reads.clear();
    m_connection.reset();  // on this thread: a connection that broke here cannot be closed on another
}

// The jobs are swapped out under the lock and run without it, so a caller's post() does not wait
// for their round trips to the server. A job posted meanwhile runs on the next pass, as its write
// to the eventfd ends the poll().
void X11Clipboard::Worker::runJobs() {
    std::vector<Job> jobs;
    {
        const std::lock_guard lock(m_mutex);
        jobs.swap(m_jobs);
    }
    for (const auto &job : jobs) job.run();
}

void X11Clipboard::Worker::drainEvents() {
    while (!m_connection->broken() && XPending(m_display) > 0) {
        XEvent event;
        XNextEvent(m_display, &event);
        handle(event);
    }
}

void X11Clipboard::Worker::handle(XEvent &event) {
    // The XFixes event number is an offset from a base that the server assigns at run time, so it
    // cannot be a case label below.
    if (event.type == m_xfixesEventBase + XFixesSelectionNotify) {
        const auto &notify = reinterpret_cast<const XFixesSelectionNotifyEvent &>(event);
        onNewOwner(notify.selection, notify.owner);
        return;
    }
    switch (event.type) {
        case SelectionNotify:
            onSelectionNotify(event.xselection);
            break;
        case PropertyNotify:
            onPropertyNotify(event.xproperty);
            break;
        case SelectionRequest:
            onSelectionRequest(event.xselectionrequest);
            break;
        case SelectionClear:
            m_owned.erase(event.xselectionclear.selection);
            break;
        default:
            break;
    }
}

bool X11Clipboard::Worker::expireRead() {
    if (m_reads.empty() || m_reads.front().target == None || SteadyClock::now() < m_reads.front().deadline) {
        return false;
    }
    // The owner stays recorded, so the answer is a selection that is owned but gave no text.
    finishRead(std::nullopt);
    return true;
}

// The former owner will not answer a read in progress (and may hang): the new one is asked.
void X11Clipboard::Worker::onNewOwner(Atom selection, Window owner) {
    // The same owner needs no second request: startRead() may have seen the change before its
    // notice was handled.
    if (m_reads.empty() || m_reads.front().selection != selection || m_reads.front().target == None ||
        m_reads.front().owner == owner) {
        return;
    }
    if (owner == None) {
        m_reads.front().owner = None;
        finishRead(std::nullopt);
        return;
    }
    // Parts from the former owner are dropped, or its text would run into the new one's. The new
    // owner is asked for UTF8_STRING first, even if the former had come down to STRING.
    auto &read = m_reads.front();
    read.owner = owner;
    read.incremental = false;
    read.data.clear();
    convert(m_utf8);
}

// Reads are converted one at a time, as the selection's answers name no request.
void X11Clipboard::Worker::startRead() {
    // Called by finishRead() and calls it when the selection has no owner, so reads that need no
    // wait are answered in a row until one must wait or the queue is empty.
    if (m_reads.empty()) return;
    m_reads.front().owner = XGetSelectionOwner(m_display, m_reads.front().selection);
    if (m_reads.front().owner == None) {
        finishRead(std::nullopt);
        return;
    }
    convert(m_utf8);
}

// Needs a read at the front of the queue. Each request gets the full 2 s, so an owner that refuses
// UTF8_STRING after 1.5 s has 2 s more for STRING.
void X11Clipboard::Worker::convert(Atom target) {
    auto &read = m_reads.front();
    read.target = target;
    read.deadline = SteadyClock::now() + kReadTimeout;
    XConvertSelection(m_display, read.selection, target, m_property, m_window, CurrentTime);
}

// The result and the owner are copied out before pop_front() destroys the read that holds them.
void X11Clipboard::Worker::finishRead(std::optional<std::string> text) {
    const auto result = m_reads.front().result;
    const bool owned = m_reads.front().owner != None;
    m_reads.pop_front();
    result.complete({owned, std::move(text)});
    startRead();
}

std::optional<std::string> X11Clipboard::Worker::decoded(Atom type, std::string data) const {
    // Each Latin-1 byte is one character: E9 becomes "é", C3 A9 in UTF-8.
    if (type == XA_STRING) return QString::fromLatin1(data.data(), static_cast<qsizetype>(data.size())).toStdString();
    if (type == m_utf8 || type == m_plainUtf8 || type == m_text) {  // ill-formed sequences become U+FFFD
        return QString::fromUtf8(data.data(), static_cast<qsizetype>(data.size())).toStdString();
    }
    return std::nullopt;
}

// Takes our property off our window (its deletion also asks an incremental owner for more).
std::optional<std::string> X11Clipboard::Worker::takeProperty(Atom &type) {
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    type = None;
    // The length counts 32-bit units, so this asks for up to 0x7FFFFFFC bytes. The server deletes
    // the property only when nothing of it is left unread.
    if (XGetWindowProperty(m_display, m_window, m_property, 0, kWholeProperty, True, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success) {
        return std::nullopt;
    }
    std::optional<std::string> value;
    // An empty property gives an empty string and not none, which is how the end of an incremental
    // transfer is told from a failure. Other formats, such as the 32-bit INCR notice, give none
    // and are known by their type.
    if (format == 8) value.emplace(data ? reinterpret_cast<const char *>(data) : "", count);
    if (data) XFree(data);
    return value;
}

void X11Clipboard::Worker::onSelectionNotify(const XSelectionEvent &event) {
    if (m_reads.empty() || event.requestor != m_window || event.selection != m_reads.front().selection) return;
    auto &read = m_reads.front();
    // Once parts are coming, or STRING has been asked for after UTF8_STRING, a late answer to the
    // earlier request is ignored here.
    if (read.target == None || read.incremental || event.target != read.target) return;
    if (event.property == None) {  // refused: text in the older form, else none
        if (read.target == m_utf8) {
            convert(XA_STRING);
        } else {
            finishRead(std::nullopt);
        }
        return;
    }
    Atom type = None;
    auto value = takeProperty(type);
    if (type == None) return;  // an earlier request's answer, already taken: ours follows
    if (type == m_incr) {      // the owner sends it in parts, the first now that the property is gone
        read.incremental = true;
        read.deadline = SteadyClock::now() + kReadTimeout;
        return;
    }
    finishRead(value ? decoded(type, std::move(*value)) : std::nullopt);
}

void X11Clipboard::Worker::onPropertyNotify(const XPropertyEvent &event) {
    // Our own deletions come back as PropertyDelete and are skipped. So is the arrival of the INCR
    // notice itself, which precedes the SelectionNotify that sets incremental.
    if (m_reads.empty() || !m_reads.front().incremental || event.window != m_window || event.atom != m_property ||
        event.state != PropertyNewValue) {
        return;
    }
    auto &read = m_reads.front();
    Atom type = None;
    auto part = takeProperty(type);
    if (!part) {
        finishRead(std::nullopt);
    } else if (part->empty()) {  // the last part
        // Decoded only now that the parts are joined, as a part may end within a character: C3 at
        // the end of one and A9 at the start of the next make one "é".
        auto text = decoded(type == None ? read.type : type, std::move(read.data));
        finishRead(std::move(text));
    } else {
        read.type = type;
        read.data += *part;
        read.deadline = SteadyClock::now() + kReadTimeout;
    }
}

void X11Clipboard::Worker::onSelectionRequest(const XSelectionRequestEvent &event) {
    const Atom property = event.property == None ? event.target : event.property;  // an obsolete client
    const auto owned = m_owned.find(event.selection);
    // The text is put on the property before the reply is sent, because the client reads it on
    // that reply. A refusal is sent too, so the client need not wait for a timeout.
    const bool answered = owned != m_owned.end() && event.owner == m_window && answer(event, owned->second, property);
    sendSelectionReply(m_display, event, answered ? property : None);
}

// Puts the requested form of our text on the requestor's property; false when we have none.
// Our texts fit one request, so we never send them in parts.
bool X11Clipboard::Worker::answer(const XSelectionRequestEvent &event, const std::string &owned, Atom property) {
    const auto latin1 = toLatin1(owned);
    if (event.target == m_targets) {
        std::vector<Atom> offered{m_targets, m_utf8, m_plainUtf8, m_text};
        if (latin1) offered.push_back(XA_STRING);
        // Xlib takes 32-bit items as an array of long, which is what Atom is, also where long has
        // 64 bits.
        XChangeProperty(m_display, event.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<const unsigned char *>(offered.data()), static_cast<int>(offered.size()));
        return true;
    }
    const std::string *bytes = nullptr;
    Atom type = event.target;
    if (event.target == m_utf8 || event.target == m_plainUtf8) {
        bytes = &owned;
    } else if (event.target == m_text) {
        // TEXT leaves the encoding to the owner, so the property's type names the one used.
        bytes = &owned;
        type = m_utf8;
    } else if (event.target == XA_STRING && latin1) {
        bytes = &*latin1;
    }
    // Both sizes count 4-byte units, and the extended one is 0 when the server lacks large
    // requests. With a maximum of 65535 units the limit is 65535 * 4 - 256 = 261884 bytes, the 256
    // leaving room for the request's header.
    const auto limit =
        static_cast<std::size_t>(std::max(XExtendedMaxRequestSize(m_display), XMaxRequestSize(m_display))) * 4 - 256;
    if (!bytes || bytes->size() > limit) return false;
    XChangeProperty(m_display, event.requestor, property, type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char *>(bytes->data()), static_cast<int>(bytes->size()));
    return true;
}

std::unique_ptr<X11Clipboard> X11Clipboard::open(const QString &displayName) {
    auto connection = capture::X11Connection::open(displayName);
    if (!connection) return nullptr;
    int eventBase = 0;
    int errorBase = 0;
    int major = 5;
    int minor = 0;
    // The version is exchanged before any other XFixes request, as the extension requires of each
    // client.
    if (!XFixesQueryExtension(connection->display(), &eventBase, &errorBase) ||
        !XFixesQueryVersion(connection->display(), &major, &minor)) {
        return nullptr;
    }
    // Non-blocking, so that reading the counter can never hold up the worker's loop. The worker
    // takes the descriptor over and closes it.
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) return nullptr;
    return std::unique_ptr<X11Clipboard>(
        new X11Clipboard(std::make_unique<Worker>(std::move(connection), eventBase, wake)));
}

X11Clipboard::X11Clipboard(std::unique_ptr<Worker> worker) : m_worker(std::move(worker)) {}

// Defined here, where Worker is a complete type, as unique_ptr needs that to delete it.
X11Clipboard::~X11Clipboard() = default;

// The worker completes a copy of the result while this one is awaited. Stopping ends only the
// wait: the read stays in the worker's queue and runs its course.
QCoro::Task<SelectionText> X11Clipboard::readText(std::stop_token stop, Selection selection) {
    const TextResult result;
    m_worker->read(selection, result);
    co_return co_await result.wait(std::move(stop));
}

// As with a read, stopping does not take the job back, so the text may still reach the selections
// after Cancelled was thrown.
QCoro::Task<bool> X11Clipboard::writeText(std::stop_token stop, std::string text) {
    const async::OneShot<bool> result;
    m_worker->write(std::move(text), result);
    co_return co_await result.wait(std::move(stop));
}

}  // namespace tolvan::clipboard

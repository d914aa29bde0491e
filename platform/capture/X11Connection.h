#pragma once
#include <QString>

#include <atomic>
#include <memory>

typedef struct _XDisplay Display;

namespace tolvan::capture {

// One Xlib connection, used by one thread only. A protocol error on it is recorded instead of
// ending the process (Xlib's default), and so is the loss of the connection: broken() then
// holds and every further call is pointless but harmless.
class X11Connection {
public:
    // Opens `name` (e.g. ":1"; empty: the DISPLAY of the environment); null when it cannot.
    static std::unique_ptr<X11Connection> open(const QString &name);
    ~X11Connection();
    X11Connection(const X11Connection &) = delete;
    X11Connection &operator=(const X11Connection &) = delete;

    Display *display() const { return m_display; }
    bool broken() const { return m_broken.load(); }

    // Forgets the protocol error recorded on this thread.
    void clearError();
    // Waits for the server to have handled every request so far and returns the error code
    // the first failed one of them raised since clearError(), or 0.
    int syncError();
    // The error code recorded since clearError(), without a round trip.
    int lastError() const;

private:
    explicit X11Connection(Display *display);
    static void ioExit(Display *display, void *self);
    Display *m_display;
    std::atomic<bool> m_broken{false};
};

}  // namespace tolvan::capture

#pragma once
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace tolvan::input {

// A small X client for tests and benchmarks: a window over the whole screen that has the
// keyboard focus and records, on a thread of its own, every pointer, button, wheel and key
// event it receives, with the modifier state and the character a key press types.
class InputProbe {
public:
    struct Event {
        enum class Kind { motion, buttonPress, buttonRelease, keyPress, keyRelease };
        Kind kind;
        int x = 0;  // the pointer, in screen coordinates
        int y = 0;
        unsigned state = 0;   // the modifier and button mask before the event (ShiftMask, ...)
        unsigned detail = 0;  // the button number or the keycode
        std::string text;     // UTF-8: the character a key press types, if any
        std::chrono::steady_clock::time_point seenAt;
    };

    // Connects to `displayName` and shows the window; check isReady().
    explicit InputProbe(const QString &displayName);
    ~InputProbe();
    InputProbe(const InputProbe &) = delete;
    InputProbe &operator=(const InputProbe &) = delete;

    bool isReady() const { return m_ready; }

    // Waits until every event that the server delivered before this call has been recorded,
    // then returns all that were recorded since the last take(), and forgets them.
    std::vector<Event> take();
    // Waits up to `timeout` for `count` events to be recorded (without taking them); returns
    // whether they were.
    bool waitFor(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // The modifier bits of Alt (Option) and Super (Command) on this server.
    unsigned altMask() const { return m_altMask; }
    unsigned superMask() const { return m_superMask; }

private:
    void run();
    void record(Display *display, void *event);

    Display *m_display = nullptr;
    unsigned long m_window = 0;
    unsigned long m_marker = 0;  // the atom of take()'s client message
    unsigned m_altMask = 0;
    unsigned m_superMask = 0;
    bool m_ready = false;
    int m_wakePipe[2] = {-1, -1};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
    std::uint64_t m_markersSent = 0;
    std::uint64_t m_markersSeen = 0;
    std::thread m_thread;
};

}  // namespace tolvan::input

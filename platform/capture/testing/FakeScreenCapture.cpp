/*
 * Keeps one shared record per started stream: start() adds it, the stream handed to the caller
 * marks it stopped, and the delivery methods look for the first running record of a display and
 * call its handlers. Records stay in the list after their stream has ended, so the counts still
 * hold once the stream objects are gone. A frame is handed over on the calling thread or from a
 * short-lived thread that is joined before the call returns. A scripted failure is used up by the
 * next call it applies to.
 */
#include "capture/testing/FakeScreenCapture.h"

#include <QCoreApplication>
#include <QMetaObject>

#include <algorithm>
#include <thread>

namespace tolvan::capture {

struct FakeScreenCapture::StreamState {
    std::uint32_t displayId = 0;
    CaptureHandlers handlers;
    bool running = true;
    bool stoppedByOwner = false;
};

namespace {

// Dropping the stream without stop() also counts as a stop by its owner, since the destructor
// takes the same path.
class FakeCaptureStream final : public CaptureStream {
public:
    explicit FakeCaptureStream(std::shared_ptr<FakeScreenCapture::StreamState> state) : m_state(std::move(state)) {}
    ~FakeCaptureStream() override { end(); }
    QCoro::Task<> stop() override {
        end();
        co_return;
    }

private:
    // Sets flags instead of counting, so a stop() followed by the destructor is still one stop. A
    // stream that ended on its own is counted too once its owner stops or drops it.
    void end() {
        m_state->stoppedByOwner = true;
        m_state->running = false;
    }
    std::shared_ptr<FakeScreenCapture::StreamState> m_state;
};

}  // namespace

FakeScreenCapture::FakeScreenCapture() = default;
FakeScreenCapture::~FakeScreenCapture() = default;

std::vector<DisplayInfo> FakeScreenCapture::displays() {
    if (const auto c = std::exchange(m_failListing, std::nullopt)) throw ScreenCaptureError(*c);
    return m_displays;
}

QCoro::Task<std::unique_ptr<CaptureStream>> FakeScreenCapture::start(std::uint32_t displayId, CaptureOptions options,
                                                                     CaptureHandlers handlers, std::stop_token) {
    // A scripted failure comes before the display check and so wins even for an unknown id. Both
    // throws happen before the counters change: a failed start leaves startedCount() and
    // lastOptions() as they were.
    if (const auto c = std::exchange(m_failStart, std::nullopt)) throw ScreenCaptureError(*c);
    const bool known = std::any_of(m_displays.begin(), m_displays.end(),
                                   [&](const DisplayInfo &d) { return d.id == displayId; });
    if (!known) throw ScreenCaptureError(ScreenCaptureError::Case::displayUnavailable);
    auto state = std::make_shared<StreamState>();
    state->displayId = displayId;
    state->handlers = std::move(handlers);
    m_streams.push_back(state);
    m_lastOptions = options;
    ++m_started;
    co_return std::make_unique<FakeCaptureStream>(state);
}

bool FakeScreenCapture::deliver(std::uint32_t displayId, const video::I420Frame &frame) {
    for (const auto &s : m_streams) {
        if (s->running && s->displayId == displayId) {
            if (s->handlers.frameOnCaptureThread) {
                s->handlers.frameOnCaptureThread(frame);
            } else if (s->handlers.frame) {
                s->handlers.frame(frame);
            }
            return true;
        }
    }
    return false;
}

bool FakeScreenCapture::deliverFromCaptureThread(std::uint32_t displayId, const video::I420Frame &frame) {
    const auto s = std::find_if(m_streams.begin(), m_streams.end(),
                                [&](const auto &s) { return s->running && s->displayId == displayId; });
    if (s == m_streams.end()) return false;
    // The record and the frame are captured by value because the queued call below can run after
    // this method has returned.
    std::thread([state = *s, frame] {
        if (state->handlers.frameOnCaptureThread) {
            state->handlers.frameOnCaptureThread(frame);
        } else {
            QMetaObject::invokeMethod(
                QCoreApplication::instance(),
                [state, frame] {
                    // Checked again when the queued call runs: a stream stopped between the post
                    // and the main loop's next turn drops the frame.
                    if (state->running && state->handlers.frame) state->handlers.frame(frame);
                },
                Qt::QueuedConnection);
        }
    }).join();
    return true;
}

bool FakeScreenCapture::endOnItsOwn(std::uint32_t displayId) {
    for (const auto &s : m_streams) {
        if (s->running && s->displayId == displayId) {
            // Cleared before the handler is called, so a handler that asks isRunning() already
            // gets false.
            s->running = false;
            if (s->handlers.stoppedOnItsOwn) s->handlers.stoppedOnItsOwn();
            return true;
        }
    }
    return false;
}

bool FakeScreenCapture::isRunning(std::uint32_t displayId) const {
    return std::any_of(m_streams.begin(), m_streams.end(),
                       [&](const auto &s) { return s->running && s->displayId == displayId; });
}

int FakeScreenCapture::stoppedCount() const {
    return static_cast<int>(std::count_if(m_streams.begin(), m_streams.end(), [](const auto &s) { return s->stoppedByOwner; }));
}

}  // namespace tolvan::capture

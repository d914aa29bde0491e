#pragma once
#include "async/Clock.h"
#include "capture/ScreenCapture.h"
#include "hostsession/FullDisplayCapturer.h"
#include "hostsession/ScreenCapturer.h"

namespace tolvan::hostsession {

// The host runtime's screen capturer over a FullDisplayCapturer of the screen.
class FullDisplayScreenCapturer final : public hostsession::ScreenCapturer {
public:
    // `screen`, `room` and `clock` must outlive this.
    FullDisplayScreenCapturer(capture::ScreenCapture &screen, room::Room &room, async::Clock &clock)
        : m_capturer(screen, room, clock) {}

    QCoro::Task<std::shared_ptr<room::LocalVideoTrack>> start(std::stop_token stop, std::uint32_t displayID) override {
        return m_capturer.start(std::move(stop), displayID);
    }
    QCoro::Task<> stop() override { return m_capturer.stop(); }

    // The factory of the host runtime's platform; `screen` and `clock` must outlive it and every
    // capturer it makes.
    static hostsession::ScreenCapturerFactory factory(capture::ScreenCapture &screen, async::Clock &clock) {
        return [&screen, &clock](room::Room &room) {
            return std::make_unique<FullDisplayScreenCapturer>(screen, room, clock);
        };
    }
    // The display list of the host runtime's platform.
    static hostsession::DisplayLister displayLister(capture::ScreenCapture &screen) {
        return [&screen] { return screen.displays(); };
    }

private:
    FullDisplayCapturer m_capturer;
};

}  // namespace tolvan::hostsession

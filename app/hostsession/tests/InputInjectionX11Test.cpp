#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "hostsession/SystemInputInjector.h"
#include "input/XTestEventPoster.h"
#include "input/testing/InputProbe.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/X.h>

#include <limits>
#include <string>
#include <vector>

namespace tolvan::hostsession {
namespace {

using input::InputProbe;
using Kind = InputProbe::Event::Kind;
using protocol::ButtonPhase;
using protocol::KeyPhase;
using protocol::ModifierMask;
using protocol::PointerButton;
using protocol::PointerTarget;
using protocol::RemoteInputEvent;

// The controller's input, injected into an Xvfb whose shared display is 1280 × 720 at (640, 0),
// as a window there receives it.
class RemoteInputOnX11 : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        server.setMonitor("side", QRect(0, 0, 640, 480));
        server.setMonitor("shared", QRect(640, 0, 1280, 720), true);
        for (const auto &d : capture::X11ScreenCapture(server.displayName()).displays()) {
            if (d.name == "shared") shared = d.id;
        }
        probe = std::make_unique<InputProbe>(server.displayName());
        ASSERT_TRUE(probe->isReady());
    }

    std::vector<InputProbe::Event> inject(const std::vector<RemoteInputEvent> &events) {
        for (const auto &e : events) injector.inject(e, shared);
        poster.sync();
        return probe->take();
    }

    static std::vector<std::string> summary(const std::vector<InputProbe::Event> &events) {
        std::vector<std::string> out;
        for (const auto &e : events) {
            switch (e.kind) {
            case Kind::motion: out.push_back("move " + std::to_string(e.x) + "," + std::to_string(e.y)); break;
            case Kind::buttonPress: out.push_back("button+" + std::to_string(e.detail)); break;
            case Kind::buttonRelease: out.push_back("button-" + std::to_string(e.detail)); break;
            case Kind::keyPress: out.push_back("+" + std::to_string(e.detail) + e.text); break;
            case Kind::keyRelease: out.push_back("-" + std::to_string(e.detail)); break;
            }
        }
        return out;
    }

    capture::XvfbServer server{QSize(1920, 720)};
    std::uint32_t shared = 0;
    std::unique_ptr<InputProbe> probe;
    input::XTestEventPoster poster{server.displayName()};
    SystemInputInjector injector{poster};
};

using Strings = std::vector<std::string>;

TEST_F(RemoteInputOnX11, PointerLandsOnTheSharedDisplay) {
    const auto got = inject({
        RemoteInputEvent::PointerMove{0.5f, 0.5f, shared},
        RemoteInputEvent::PointerClick{PointerButton::left, 2, PointerTarget{1, 1, shared}},
        RemoteInputEvent::PointerMove{0.5f, 0.5f, shared + 1},  // not the shared display
        RemoteInputEvent::PointerButton{PointerButton::right, ButtonPhase::down, 1, PointerTarget{0, 0, shared}},
        RemoteInputEvent::PointerMove{0.25f, 0.75f, shared},
        RemoteInputEvent::PointerButton{PointerButton::right, ButtonPhase::up, 1, std::nullopt},
    });
    // Each half of the click moves to its target first (a move to where the pointer is).
    EXPECT_EQ(summary(got), (Strings{"move 1280,360", "move 1919,719", "button+1", "move 1919,719", "button-1",
                                     "move 640,0", "button+3", "move 960,540", "button-3"}));
    EXPECT_TRUE(got.at(7).state & Button3Mask);
}

TEST_F(RemoteInputOnX11, KeysAndShortcutsTypeWithTheirModifiers) {
    const auto got = inject({
        RemoteInputEvent::Key{4, KeyPhase::down, ModifierMask::shift, false},
        RemoteInputEvent::Key{4, KeyPhase::up, ModifierMask::shift, false},
        RemoteInputEvent::Shortcut{{227, 6}, ModifierMask::command},
        RemoteInputEvent::Shortcut{{6}, ModifierMask::control},
    });
    // Shift and Super (Command) are keycodes 50 and 133, Control 37; A 38, C 54.
    EXPECT_EQ(summary(got), (Strings{"+50", "+38A", "-50", "-38", "+133", "+54c", "-54", "-133", "+37", "+54c",
                                     "-37", "-54"}));
    EXPECT_EQ(got.at(5).state, probe->superMask());
    EXPECT_EQ(got.at(9).state, static_cast<unsigned>(ControlMask));
}

TEST_F(RemoteInputOnX11, TextArrivesWholeInAnyScript) {
    // Fewer new characters than the server has spare keycodes: none is remapped while a client may
    // still be reading an earlier press of it, so the result does not depend on the machine's load.
    const std::string text = "Ünïcødé: Привет, 日本語 🙂";
    std::string typed;
    for (const auto &e : inject({RemoteInputEvent::Text{text}})) typed += e.text;
    EXPECT_EQ(typed, text);
}

TEST_F(RemoteInputOnX11, ScrollKeepsItsRemaindersAndDropsWhatIsNoNumber) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const auto got = inject({
        RemoteInputEvent::Scroll{0, 3.9f},  // 3 pixels each
        RemoteInputEvent::Scroll{0, 3.9f},
        RemoteInputEvent::Scroll{0, 3.9f},
        RemoteInputEvent::Scroll{nan, 3.9f},  // dropped whole
        RemoteInputEvent::Scroll{0, 5e9f},
        RemoteInputEvent::Scroll{0, 3.9f},     // 12: one click up
        RemoteInputEvent::Scroll{-20.5f, -12},  // -10 in all: one click down; 20 pixels right
    });
    EXPECT_EQ(summary(got), (Strings{"button+4", "button-4", "button+5", "button-5", "button+7", "button-7",
                                     "button+7", "button-7"}));
}

TEST_F(RemoteInputOnX11, ReleaseAllLetsGoOfWhatRemoteInputHolds) {
    inject({
        RemoteInputEvent::Key{225, KeyPhase::down, ModifierMask::shift, false},
        RemoteInputEvent::Key{4, KeyPhase::down, ModifierMask::shift, false},
        RemoteInputEvent::PointerButton{PointerButton::left, ButtonPhase::down, 1, PointerTarget{0.5f, 0.5f, shared}},
    });
    injector.releaseAll();
    poster.sync();
    auto released = summary(probe->take());
    std::ranges::sort(released);
    EXPECT_EQ(released, (Strings{"-38", "-50", "button-1"}));
}

}  // namespace
}  // namespace tolvan::hostsession

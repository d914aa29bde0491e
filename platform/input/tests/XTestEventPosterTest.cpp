#include "capture/X11ScreenCapture.h"
#include "capture/testing/XvfbServer.h"
#include "input/XTestEventPoster.h"
#include "input/XkbLockKeys.h"
#include "input/testing/InputProbe.h"

#include <gtest/gtest.h>
// After GoogleTest, whose names Xlib's macros (None, Bool) would replace.
#include <X11/X.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

namespace tolvan::input {
namespace {

using Kind = InputProbe::Event::Kind;

// Xvfb's evdev keycodes of the keys these tests press.
constexpr unsigned kA = 38, kLeftShift = 50, kLeftAlt = 64, kCapsLock = 66;

// Two side by side monitors: "left" 800 × 600 at the origin, "right" 1024 × 768 beside it.
class XTestPosting : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isRunning());
        server.setMonitor("left", QRect(0, 0, 800, 600), true);
        server.setMonitor("right", QRect(800, 0, 1024, 768));
        for (const auto &d : capture::X11ScreenCapture(server.displayName()).displays()) {
            (d.name == "left" ? leftID : rightID) = d.id;
        }
        probe = std::make_unique<InputProbe>(server.displayName());
        ASSERT_TRUE(probe->isReady());
        poster = std::make_unique<XTestEventPoster>(server.displayName());
    }

    // What the probe received since the last call, once everything posted has arrived.
    std::vector<InputProbe::Event> received() {
        poster->sync();
        return probe->take();
    }

    // The key events received, as "+38" for a press and "-38" for a release.
    std::vector<std::string> keys(const std::vector<InputProbe::Event> &events) {
        std::vector<std::string> out;
        for (const auto &e : events) {
            if (e.kind == Kind::keyPress || e.kind == Kind::keyRelease)
                out.push_back((e.kind == Kind::keyPress ? "+" : "-") + std::to_string(e.detail));
        }
        return out;
    }

    const InputProbe::Event *pressOf(const std::vector<InputProbe::Event> &events, unsigned keycode) {
        for (const auto &e : events) {
            if (e.kind == Kind::keyPress && e.detail == keycode) return &e;
        }
        return nullptr;
    }

    capture::XvfbServer server{QSize(1824, 768)};
    std::uint32_t leftID = 0;
    std::uint32_t rightID = 0;
    std::unique_ptr<InputProbe> probe;
    std::unique_ptr<XTestEventPoster> poster;
};

TEST_F(XTestPosting, PointsLandOnTheNamedDisplaysPixels) {
    struct Row {
        bool right;
        double x, y;
        int wantX, wantY;
    };
    const Row rows[] = {
        {false, 0, 0, 0, 0},        {false, 1, 1, 799, 599},     {true, 0, 0, 800, 0},
        {true, 0.5, 0.25, 1312, 192}, {true, 1, 1, 1823, 767}, {true, 0.9999, 0.0001, 1823, 0},
    };
    for (const auto &r : rows) {
        poster->postMouse(MouseEventType::moved, DisplayPoint{r.right ? rightID : leftID, r.x, r.y}, 0);
        const auto events = received();
        ASSERT_EQ(events.size(), 1u) << r.x << "," << r.y;
        EXPECT_EQ(events[0].x, r.wantX) << r.x << "," << r.y;
        EXPECT_EQ(events[0].y, r.wantY) << r.x << "," << r.y;
    }
    // A display that is not online takes nothing, not even the press; nor one that just went.
    poster->postMouse(MouseEventType::leftDown, DisplayPoint{leftID + rightID + 1, 0.5, 0.5}, 1);
    EXPECT_TRUE(received().empty());
    server.setMonitor("left", QRect(0, 0, 800, 600), true);  // the same monitor, made again, comes back
    server.deleteMonitor("right");
    poster->postMouse(MouseEventType::leftDown, DisplayPoint{rightID, 0.5, 0.5}, 1);
    poster->postMouse(MouseEventType::moved, DisplayPoint{leftID, 0.5, 0.5}, 0);
    const auto events = received();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::pair(events[0].kind, events[0].x), std::pair(Kind::motion, 400));
}

TEST_F(XTestPosting, ButtonsPressWhereAskedAndMovesBetweenDrag) {
    poster->postMouse(MouseEventType::rightDown, DisplayPoint{rightID, 0.5, 0.5}, 1);
    poster->postMouse(MouseEventType::rightDragged, DisplayPoint{rightID, 0.75, 0.5}, 0);
    poster->postMouse(MouseEventType::rightUp, std::nullopt, 1);
    poster->postMouse(MouseEventType::otherDown, std::nullopt, 1);
    poster->postMouse(MouseEventType::otherUp, std::nullopt, 1);
    poster->postMouse(MouseEventType::leftDown, DisplayPoint{leftID, 0, 0}, 2);
    poster->postMouse(MouseEventType::leftUp, std::nullopt, 2);
    const auto e = received();
    ASSERT_EQ(e.size(), 9u);
    EXPECT_EQ(e[0].kind, Kind::motion);
    EXPECT_EQ(std::pair(e[1].kind, e[1].detail), std::pair(Kind::buttonPress, 3u));
    EXPECT_EQ(std::pair(e[1].x, e[1].y), std::pair(1312, 384));
    EXPECT_EQ(e[2].kind, Kind::motion);
    EXPECT_EQ(std::pair(e[2].x, e[2].y), std::pair(1568, 384));
    EXPECT_TRUE(e[2].state & Button3Mask);
    EXPECT_EQ(std::pair(e[3].kind, e[3].detail), std::pair(Kind::buttonRelease, 3u));
    EXPECT_EQ(std::pair(e[4].kind, e[4].detail), std::pair(Kind::buttonPress, 2u));
    EXPECT_EQ(std::pair(e[4].x, e[4].y), std::pair(1568, 384));  // where the pointer was
    EXPECT_EQ(std::pair(e[5].kind, e[5].detail), std::pair(Kind::buttonRelease, 2u));
    EXPECT_EQ(std::pair(e[7].kind, e[7].detail), std::pair(Kind::buttonPress, 1u));
    EXPECT_EQ(std::pair(e[7].x, e[7].y), std::pair(0, 0));
    EXPECT_EQ(std::pair(e[8].kind, e[8].detail), std::pair(Kind::buttonRelease, 1u));
}

TEST_F(XTestPosting, ScrollPixelsAddUpIntoWheelClicks) {
    struct Row {
        std::int32_t wheel1, wheel2;
        std::vector<unsigned> clicks;  // wheel buttons pressed and released
    };
    const std::vector<Row> rows = {
        {4, 0, {}},       {4, 0, {}},      {4, 0, {4}},   // 12 pixels: one click up, 2 left over
        {-25, 0, {5, 5}}, {-6, 0, {}},     {-1, 0, {5}},  // -23: two down, -3 left; -9; -10
        {0, 10, {6}},     {0, -15, {7}},   {0, -5, {7}},  // left; right, -5 left; right
        {7, -7, {}},      {3, 3, {4}},                    // each wheel keeps its own rest
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        poster->postScroll(rows[i].wheel1, rows[i].wheel2);
        std::vector<unsigned> clicks;
        for (const auto &e : received()) {
            if (e.kind == Kind::buttonPress) clicks.push_back(e.detail);
        }
        EXPECT_EQ(clicks, rows[i].clicks) << "row " << i;
    }
    // A huge delta clicks a bounded number of times.
    poster->postScroll(std::numeric_limits<std::int32_t>::max(), 0);
    EXPECT_EQ(received().size(), 200u);
}

TEST_F(XTestPosting, FlagsBecomeTheModifiersHeldAroundAPress) {
    poster->postKey(0, true, KeyFlag::shift | KeyFlag::command, false);
    poster->postKey(0, false, KeyFlag::shift | KeyFlag::command, false);
    auto e = received();
    EXPECT_EQ(keys(e), (std::vector<std::string>{"+50", "+133", "+38", "-133", "-50", "-38"}));
    ASSERT_NE(pressOf(e, kA), nullptr);
    EXPECT_EQ(pressOf(e, kA)->state, ShiftMask | probe->superMask());
    EXPECT_EQ(pressOf(e, kA)->text, "A");

    // Held modifiers that the flags leave out are let go around the press and pressed again.
    poster->postKey(59, true, KeyFlag::control, false);  // Control itself: pressed as it is
    poster->postKey(58, true, KeyFlag::control | KeyFlag::alternate, false);
    poster->postKey(0, true, KeyFlag::alternate, false);
    poster->postKey(0, false, KeyFlag::alternate, false);
    e = received();
    EXPECT_EQ(keys(e), (std::vector<std::string>{"+37", "+64", "-37", "+38", "+37", "-38"}));
    ASSERT_NE(pressOf(e, kA), nullptr);
    EXPECT_EQ(pressOf(e, kA)->state, probe->altMask());
    EXPECT_EQ(pressOf(e, kLeftAlt)->state, ControlMask);

    // Caps Lock is locked for the press only.
    poster->postKey(59, false, 0, false);
    poster->postKey(58, false, 0, false);
    poster->postKey(0, true, KeyFlag::alphaShift, false);
    poster->postKey(0, false, 0, false);
    poster->postKey(0, true, 0, false);
    e = received();
    std::vector<std::string> typed;
    for (const auto &k : e) {
        if (k.kind == Kind::keyPress && k.detail == kA) typed.push_back(k.text);
    }
    EXPECT_EQ(typed, (std::vector<std::string>{"A", "a"}));
    EXPECT_NE(pressOf(e, kCapsLock), nullptr);
}

TEST_F(XTestPosting, TheLockKeysStateFollowsEachCapsLockPress) {
    XkbLockKeys lockKeys(server.displayName());
    EXPECT_EQ(lockKeys.capsLock(), false);
    for (const bool on : {true, false, true}) {
        poster->postKey(57, true, 0, false);
        poster->postKey(57, false, 0, false);
        poster->sync();
        EXPECT_EQ(lockKeys.capsLock(), on);
    }
    EXPECT_EQ(XkbLockKeys(":0.invalid").capsLock(), std::nullopt);
}

TEST_F(XTestPosting, ARepeatOfAHeldKeyIsAReleaseAndAPress) {
    poster->postKey(0, true, 0, false);
    poster->postKey(0, true, 0, true);
    poster->postKey(0, true, 0, true);
    poster->postKey(0, false, 0, false);
    poster->postKey(0, true, 0, true);  // a repeat of a key that is up is a press
    poster->postKey(0, false, 0, false);
    EXPECT_EQ(keys(received()), (std::vector<std::string>{"+38", "-38", "+38", "-38", "+38", "-38", "+38", "-38"}));
}

TEST_F(XTestPosting, TextIsTypedCharacterByCharacterWhateverIsHeld) {
    const std::string text = "Grüße, Ωμέγα — 中文 😀\tend\r\nnext\n";
    poster->postKey(56, true, KeyFlag::shift, false);  // Shift stays down around the text
    poster->postText(text);
    poster->postKey(56, false, 0, false);
    std::string typed;
    for (const auto &e : received()) {
        if (e.kind == Kind::keyPress && e.detail != kLeftShift) {
            EXPECT_EQ(e.state & ShiftMask, 0u) << e.text;
            typed += e.text;
        }
    }
    EXPECT_EQ(typed, "Grüße, Ωμέγα — 中文 😀\tend\nnext\n");
}

TEST_F(XTestPosting, APointerMoveGoesAheadOfLongTextAndTheRestOfTheTextCanBeDropped) {
    // Thousands of different characters: typing them takes many pauses for remapping.
    constexpr char32_t kFirst = 0x4E00;
    constexpr int kCharacters = 4000;
    std::u32string characters;
    for (int i = 0; i < kCharacters; ++i) characters += static_cast<char32_t>(kFirst + i);
    poster->postText(QString::fromUcs4(characters.data(), kCharacters).toStdString());
    ASSERT_TRUE(probe->waitFor(1));  // typing has begun
    poster->postMouse(MouseEventType::moved, DisplayPoint{rightID, 0.5, 0.5}, 0);

    std::vector<InputProbe::Event> seen;
    const auto moved = [&] {
        return std::ranges::any_of(seen, [](const auto &e) { return e.kind == Kind::motion; });
    };
    while (!moved()) {
        for (auto &e : probe->take()) seen.push_back(std::move(e));
    }
    poster->cancelText();
    poster->postKey(0, true, 0, false);  // then a key, as ever
    poster->postKey(0, false, 0, false);
    for (auto &e : received()) seen.push_back(std::move(e));

    const auto motion = std::ranges::find(seen, Kind::motion, &InputProbe::Event::kind);
    EXPECT_EQ(std::pair(motion->x, motion->y), std::pair(800 + 512, 384));
    int typed = 0;
    for (const auto &e : seen) typed += e.kind == Kind::keyPress && e.detail != kA;
    EXPECT_LT(typed, kCharacters);  // the move did not wait for the text, and the rest was dropped
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().kind, Kind::keyRelease);
    EXPECT_EQ(seen.back().detail, kA);
}

TEST(XTestAccess, AServerThatCannotBeReachedRefusesEvents) {
    XTestEventPoster poster(":65000");  // no server there
    poster.sync();                      // the first connection attempt has been made
    EXPECT_FALSE(poster.canPost());
    poster.postKey(0, true, 0, false);  // dropped, and harmless
    poster.sync();
}

}  // namespace
}  // namespace tolvan::input

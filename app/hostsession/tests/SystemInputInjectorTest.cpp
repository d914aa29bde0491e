/*
 * Feeds lists of remote input events to a SystemInputInjector and compares what reaches a
 * RecordingEventPoster, in order and field by field. The table-driven test has two halves: first
 * the posted events are compared, then the record is cleared and releaseAll() reveals what the
 * injector still held as down. A separate test covers a poster that accepts nothing. Pointer
 * positions go in as fractions of a display and are expected as points that name the display; key
 * usages go in and different key codes come out.
 */
#include "hostsession/SystemInputInjector.h"
#include "input/testing/RecordingEventPoster.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace tolvan::hostsession {
namespace {

using input::MouseEventType;
using input::RecordingEventPoster;
using protocol::ButtonPhase;
using protocol::KeyPhase;
using protocol::ModifierMask;
using protocol::PointerButton;
using protocol::PointerTarget;
using protocol::RemoteInputEvent;
namespace KeyFlag = input::KeyFlag;

using Mouse = RecordingEventPoster::Mouse;
using Scroll = RecordingEventPoster::Scroll;
using Key = RecordingEventPoster::Key;
using Text = RecordingEventPoster::Text;

constexpr std::uint32_t kDisplay = 7;
// The key codes that releaseAll() lets go of even if no key was pressed, so they are part of the
// expectation in every row.
const std::set<std::uint16_t> kModifierKeyCodes{54, 55, 56, 58, 59, 60, 61, 62};

// x and y are fractions of the display from 0 to 1, both ends included; kDisplay + 1 serves as a
// display that is not the active one.
RemoteInputEvent move(float x, float y, std::uint32_t display = kDisplay) {
    return RemoteInputEvent::PointerMove{x, y, display};
}
// Without a target the button acts where the pointer is, which the expected Mouse shows as
// std::nullopt for its position.
RemoteInputEvent button(PointerButton b, ButtonPhase phase, std::optional<PointerTarget> target = std::nullopt,
                        std::uint8_t clicks = 1) {
    return RemoteInputEvent::PointerButton{b, phase, clicks, target};
}
// usage is the number sent by the remote side, not the key code that is posted: usage 4 comes out
// as key code 0, and 225 as 56.
RemoteInputEvent key(std::uint16_t usage, KeyPhase phase, ModifierMask modifiers = {}, bool repeat = false) {
    return RemoteInputEvent::Key{usage, phase, modifiers, repeat};
}
input::DisplayPoint at(double x, double y) { return {kDisplay, x, y}; }
const float kNaN = std::numeric_limits<float>::quiet_NaN();

// One row: the events, the display active during all of them, the expected posts in order, and
// what must still be held at the end.
struct InjectCase {
    const char *name;
    std::vector<RemoteInputEvent> events;
    std::optional<std::uint32_t> activeDisplay;
    std::vector<RecordingEventPoster::Posted> posted;
    // What releaseAll() lets go of afterwards: key codes beyond the eight modifiers, and buttons.
    std::set<std::uint16_t> heldKeys = {};
    // Empty by default, for rows that end with no button down. The values are the release events,
    // such as otherUp, not the presses.
    std::vector<MouseEventType> heldButtons = {};
};

class Injection : public testing::TestWithParam<InjectCase> {};

// Checking releaseAll() after each row tests the injector's record of held keys and buttons, which
// the posted events alone would not show.
TEST_P(Injection, PostsTheEventsAndHoldsWhatIsDown) {
    const auto &c = GetParam();
    RecordingEventPoster poster;
    SystemInputInjector injector(poster);
    for (const auto &event : c.events) injector.inject(event, c.activeDisplay);
    EXPECT_EQ(poster.posted, c.posted);

    // Drops the events already compared, so that what follows contains the releases alone.
    poster.posted.clear();
    // Taken as a baseline because the injected events may have cancelled text themselves; what
    // counts is one more cancel.
    const int cancels = poster.textCancels;
    injector.releaseAll();
    EXPECT_EQ(poster.textCancels, cancels + 1);  // text still to type would press keys after the release
    std::set<std::uint16_t> releasedKeys;
    std::vector<MouseEventType> releasedButtons;
    for (const auto &p : poster.posted) {
        if (const auto *k = std::get_if<Key>(&p)) {
            EXPECT_FALSE(k->down);
            // Released keys carry no modifier flags, even when the key went down with some, as key
            // code 36 did with three.
            EXPECT_EQ(k->flags, 0u);
            releasedKeys.insert(k->keyCode);
        } else if (const auto *m = std::get_if<Mouse>(&p)) {
            // The release happens wherever the pointer is, as a single click, whatever position or
            // click count the press had.
            EXPECT_EQ(m->at, std::nullopt);
            EXPECT_EQ(m->clickState, 1);
            releasedButtons.push_back(m->type);
        }
    }
    // A row with 36 in heldKeys expects nine key codes: the eight modifiers and 36. Comparing sets
    // ignores the order of the key releases, while the buttons are compared in order.
    auto expectedKeys = kModifierKeyCodes;
    expectedKeys.insert(c.heldKeys.begin(), c.heldKeys.end());
    EXPECT_EQ(releasedKeys, expectedKeys);
    EXPECT_EQ(releasedButtons, c.heldButtons);
}

// Two bytes short of the limit, so that "é", two bytes in UTF-8, fills it exactly and is posted,
// and "éx" goes one byte over and is dropped whole rather than cut.
const std::string kLongestText(SystemInputInjector::textLimitBytes - 2, 'x');

// With right and center both down a move drags the right button; once right is up, the same move
// drags the other. Scroll posts the vertical amount first and cuts the fraction: {3.9, -2.7}
// becomes {-2, 3}. 2147483520 is the largest float below 2^31 and passes, while 2147483648 does
// not fit a signed 32-bit integer, and one bad axis drops the whole event. A shortcut's last
// release has flags 0 because its own modifier is gone by then. Usage 104 acts on its press; its
// release posts nothing.
INSTANTIATE_TEST_SUITE_P(
    Events, Injection,
    testing::Values(
        InjectCase{"CornersOfTheActiveDisplay",
                   {move(0, 0), move(1, 1), move(0.25f, 0.5f)},
                   kDisplay,
                   {Mouse{MouseEventType::moved, at(0, 0), 0}, Mouse{MouseEventType::moved, at(1, 1), 0},
                    Mouse{MouseEventType::moved, at(0.25, 0.5), 0}}},
        InjectCase{"PointsOffTheDisplayOrOfAnotherPostNothing",
                   {move(1.0001f, 0.5f), move(0.5f, -0.01f), move(kNaN, 0.5f), move(0.5f, 0.5f, kDisplay + 1),
                    button(PointerButton::left, ButtonPhase::down, PointerTarget{2, 0.5f, kDisplay})},
                   kDisplay,
                   {}},
        InjectCase{"NoActiveDisplayPostsNoPointer",
                   {move(0.5f, 0.5f), button(PointerButton::right, ButtonPhase::down, PointerTarget{0.5f, 0.5f, kDisplay})},
                   std::nullopt,
                   {}},
        InjectCase{"MovesDragTheHeldButton",
                   {button(PointerButton::left, ButtonPhase::down, PointerTarget{0.5f, 0.5f, kDisplay}), move(0.6f, 0.5f),
                    button(PointerButton::left, ButtonPhase::up), button(PointerButton::right, ButtonPhase::down),
                    button(PointerButton::center, ButtonPhase::down), move(0.7f, 0.5f),
                    button(PointerButton::right, ButtonPhase::up), move(0.8f, 0.5f)},
                   kDisplay,
                   {Mouse{MouseEventType::leftDown, at(0.5, 0.5), 1}, Mouse{MouseEventType::leftDragged, at(0.6f, 0.5), 0},
                    Mouse{MouseEventType::leftUp, std::nullopt, 1}, Mouse{MouseEventType::rightDown, std::nullopt, 1},
                    Mouse{MouseEventType::otherDown, std::nullopt, 1},
                    Mouse{MouseEventType::rightDragged, at(0.7f, 0.5), 0}, Mouse{MouseEventType::rightUp, std::nullopt, 1},
                    Mouse{MouseEventType::otherDragged, at(0.8f, 0.5), 0}},
                   {},
                   {MouseEventType::otherUp}},
        InjectCase{"AClickIsAPressAndAReleaseWithItsCount",
                   {RemoteInputEvent::PointerClick{PointerButton::left, 2, PointerTarget{0, 1, kDisplay}}},
                   kDisplay,
                   {Mouse{MouseEventType::leftDown, at(0, 1), 2}, Mouse{MouseEventType::leftUp, at(0, 1), 2}}},
        InjectCase{"ScrollTruncatesTowardZeroOnTwoWheels",
                   {RemoteInputEvent::Scroll{3.9f, -2.7f}, RemoteInputEvent::Scroll{-2147483520.0f, 2147483520.0f}},
                   std::nullopt,
                   {Scroll{-2, 3}, Scroll{2147483520, -2147483520}}},
        InjectCase{"ScrollThatIsNoNumberOrTooLargeIsDropped",
                   {RemoteInputEvent::Scroll{kNaN, 1}, RemoteInputEvent::Scroll{1, kNaN},
                    RemoteInputEvent::Scroll{std::numeric_limits<float>::infinity(), 1},
                    RemoteInputEvent::Scroll{1, 2147483648.0f}, RemoteInputEvent::Scroll{-3e9f, 1}},
                   std::nullopt,
                   {}},
        InjectCase{"KeysCarryTheirFlagsAndAModifierReleaseDropsItsOwn",
                   {key(225, KeyPhase::down, ModifierMask::shift), key(4, KeyPhase::down, ModifierMask::shift),
                    key(4, KeyPhase::down, ModifierMask::shift, true), key(4, KeyPhase::up, ModifierMask::shift),
                    key(225, KeyPhase::up, ModifierMask::shift),
                    key(40, KeyPhase::down, {ModifierMask::option, ModifierMask::control, ModifierMask::capsLock})},
                   std::nullopt,
                   {Key{56, true, KeyFlag::shift, false}, Key{0, true, KeyFlag::shift, false},
                    Key{0, true, KeyFlag::shift, true}, Key{0, false, KeyFlag::shift, false}, Key{56, false, 0, false},
                    Key{36, true, KeyFlag::alternate | KeyFlag::control | KeyFlag::alphaShift, false}},
                   {36}},
        InjectCase{"UnknownUsagesPostNothingAndHoldNothing",
                   {key(50, KeyPhase::down), key(0, KeyPhase::down), key(1000, KeyPhase::down)},
                   std::nullopt,
                   {}},
        InjectCase{"ShortcutPressesInOrderAndReleasesInReverse",
                   {RemoteInputEvent::Shortcut{{227, 6}, ModifierMask::command}, RemoteInputEvent::Shortcut{{}, ModifierMask::command}},
                   std::nullopt,
                   {Key{55, true, KeyFlag::command, false}, Key{8, true, KeyFlag::command, false},
                    Key{8, false, KeyFlag::command, false}, Key{55, false, 0, false}}},
        InjectCase{"TextUpToTheLimitIsPostedWhole",
                   {RemoteInputEvent::Text{""}, RemoteInputEvent::Text{"é" + kLongestText},
                    RemoteInputEvent::Text{"éx" + kLongestText}},
                   std::nullopt,
                   {Text{""}, Text{"é" + kLongestText}}},
        InjectCase{"UsageOneHundredFourLetsGoOfEverything",
                   {key(4, KeyPhase::down), button(PointerButton::right, ButtonPhase::down), key(104, KeyPhase::down),
                    key(104, KeyPhase::up)},
                   std::nullopt,
                   {Key{0, true, 0, false}, Mouse{MouseEventType::rightDown, std::nullopt, 1}, Key{0, false, 0, false},
                    Key{54, false, 0, false}, Key{55, false, 0, false}, Key{56, false, 0, false},
                    Key{58, false, 0, false}, Key{59, false, 0, false}, Key{60, false, 0, false},
                    Key{61, false, 0, false}, Key{62, false, 0, false}, Mouse{MouseEventType::rightUp, std::nullopt, 1}}}),
    [](const auto &info) { return std::string(info.param.name); });

// An event that could not be posted must not be remembered as down, or a later release would send
// an up for a press that never happened.
TEST(Injection, NothingIsPostedOrHeldWhileTheDesktopRefusesEvents) {
    RecordingEventPoster poster;
    SystemInputInjector injector(poster);
    // The poster refuses from here on, so the key, the button and the text are all turned away.
    poster.accepting = false;
    injector.inject(key(4, KeyPhase::down), std::nullopt);
    injector.inject(button(PointerButton::left, ButtonPhase::down), std::nullopt);
    injector.inject(RemoteInputEvent::Text{"a"}, std::nullopt);
    EXPECT_TRUE(poster.posted.empty());

    // The modifier key-ups of a release need no permission; the button's does, and none is held.
    injector.releaseAll();
    // Accepting again before the second release matters: a button wrongly held would stay hidden
    // in the first one, where its release could not be posted.
    poster.accepting = true;
    injector.releaseAll();
    // Two releases of eight modifiers make 16 posts. A held usage 4 would add a release of key
    // code 0 and break the count, and a held button would also fail the check that all posts are
    // keys.
    EXPECT_EQ(poster.posted.size(), 2 * kModifierKeyCodes.size());
    EXPECT_TRUE(std::ranges::all_of(poster.posted, [](const auto &p) { return std::holds_alternative<Key>(p); }));
}

}  // namespace
}  // namespace tolvan::hostsession

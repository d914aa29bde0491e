/*
 * Checks how InputTranslator turns local key, pointer and wheel events into remote input. Events
 * go in through handle(), mostly as scripted steps played by run(), and the recording session
 * turns each resulting send into a line of text in sent, which is compared in order. What comes
 * out depends on state kept between events: focus, held keys and buttons, the Caps Lock state and
 * the last click. It also depends on the session's display and the view size, which together place
 * the picture in the view.
 */
#include "viewer/InputTranslator.h"

#include "viewer/testing/RecordingInputSession.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace tolvan::viewer {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;
using namespace std::chrono_literals;

// Mac key codes.
constexpr std::uint16_t kA = 0, kC = 8, kV = 9, kIsoSection = 10, kFunction = 63;
constexpr std::uint16_t kLeftShift = 56, kRightShift = 60, kCapsLock = 57, kLeftCommand = 55, kRightOption = 61,
                        kRightControl = 62;

// A marker without data, so that losing focus can stand between ordinary events in a list of
// steps.
struct FocusLost {};
using Step = std::variant<KeyPress, KeyRelease, PointerMotion, ButtonPress, ButtonRelease, Wheel, FocusLost>;

KeyPress press(std::uint16_t keyCode) {
    return {keyCode, false};
}
// The second field marks the event as auto-repeat. A held key arrives as pairs of a marked release
// and a marked press, which is why releases have such a form too.
KeyPress repeatPress(std::uint16_t keyCode) {
    return {keyCode, true};
}
KeyRelease release(std::uint16_t keyCode) {
    return {keyCode, false};
}
KeyRelease repeatRelease(std::uint16_t keyCode) {
    return {keyCode, true};
}
// The time matters only for counting clicks, so steps that do not test that leave it at zero.
ButtonPress click(MouseButton button, double x, double y, std::chrono::milliseconds time = 0ms) {
    return {button, {x, y}, time};
}
ButtonRelease lift(MouseButton button, double x, double y) {
    return {button, {x, y}};
}

struct Case {
    const char *name;
    std::vector<Step> steps;
    std::vector<std::string> sent;
};

// A 1920 × 1080 display shown in an 800 × 600 view: the picture is 800 × 450, 75 from the top.
class InputTranslatorTest : public testing::Test {
protected:
    InputTranslatorTest() {
        session->display = protocol::RemoteDisplay{7, "Main", 1920, 1080};
        translator.setViewSize(800, 600);
        // Without focus, key events are ignored, so the fixture starts with it.
        translator.focusIn();
    }
    void run(const std::vector<Step> &steps) {
        for (const Step &step : steps) {
            std::visit(
                [&](const auto &event) {
                    // Decided at compile time, so handle() is never instantiated with FocusLost
                    // and needs no overload for it.
                    if constexpr (std::is_same_v<std::decay_t<decltype(event)>, FocusLost>) {
                        translator.focusOut();
                    } else {
                        translator.handle(event);
                    }
                },
                step);
        }
    }

    // Declared before the translator, which is constructed from it.
    std::shared_ptr<RecordingInputSession> session = std::make_shared<RecordingInputSession>();
    // The limits for a repeated click: 400 ms and 10 units from the previous press.
    InputTranslator translator{session, {400ms, 10}};
};

TEST_F(InputTranslatorTest, KeysAndModifiers) {
    // The number in brackets is the sum of the modifiers held: Command 1, Option 2, Control 4,
    // Shift 8, Caps Lock 16. Command with Caps Lock gives 17, Command with Shift 9. A modifier's
    // own down already includes it. Releasing the right Shift while the left is held still reports
    // 8, since the value does not tell the sides apart. For Command-C, Caps Lock is disregarded
    // but Shift is not: 17 still copies, whereas 9 sends an ordinary key.
    const std::vector<Case> cases{
        {"left and right Shift: the flag tells only that one of them is down",
         {press(kLeftShift), press(kRightShift), release(kRightShift), release(kLeftShift)},
         {"key 225 down [8]", "key 229 down [8]", "key 229 up [8]", "key 225 up [0]"}},
        {"Caps Lock follows its lock, toggled by each press",
         {press(kCapsLock), release(kCapsLock), press(kCapsLock), release(kCapsLock)},
         {"key 57 down [16]", "key 57 up [0]"}},
        {"Command-C is a copy request once per press, and C never goes out",
         {press(kLeftCommand), press(kC), repeatRelease(kC), repeatPress(kC), press(kC), release(kC),
          release(kLeftCommand)},
         {"key 227 down [1]", "copy \"Copying from Mac…\"", "key 227 up [0]"}},
        {"Command-V pastes the local clipboard",
         {press(kLeftCommand), press(kV), release(kV), release(kLeftCommand)},
         {"key 227 down [1]", "paste local clipboard", "key 227 up [0]"}},
        {"Command-C with Caps Lock on is still the copy",
         {press(kCapsLock), press(kLeftCommand), press(kC)},
         {"key 57 down [16]", "key 227 down [17]", "copy \"Copying from Mac…\""}},
        {"Command-Shift-C is an ordinary key",
         {press(kLeftCommand), press(kLeftShift), press(kC), release(kC)},
         {"key 227 down [1]", "key 225 down [9]", "key 6 down [9]", "key 6 up [9]"}},
        {"auto-repeat: downs marked as repeats and no up until the real release",
         {press(kA), repeatRelease(kA), repeatPress(kA), repeatRelease(kA), repeatPress(kA), release(kA)},
         {"key 4 down [0]", "key 4 down [0] repeat", "key 4 down [0] repeat", "key 4 up [0]"}},
        {"a second press without a release is a repeat",
         {press(kA), press(kA), release(kA)},
         {"key 4 down [0]", "key 4 down [0] repeat", "key 4 up [0]"}},
        {"a repeated modifier changes nothing",
         {press(kLeftShift), repeatRelease(kLeftShift), repeatPress(kLeftShift), press(kLeftShift),
          release(kLeftShift)},
         {"key 225 down [8]", "key 225 up [0]"}},
        {"the modifiers held travel with each key",
         {press(kLeftShift), press(kA), release(kA), release(kLeftShift), press(kA)},
         {"key 225 down [8]", "key 4 down [8]", "key 4 up [8]", "key 225 up [0]", "key 4 down [0]"}},
        {"right Option and right Control",
         {press(kRightOption), press(kRightControl), release(kRightOption), release(kRightControl)},
         {"key 230 down [2]", "key 228 down [6]", "key 230 up [4]", "key 228 up [0]"}},
        {"keys off the table and ups of keys not held send nothing",
         {press(kFunction), press(kIsoSection), release(kIsoSection), release(kA), release(kFunction)},
         {}},
        {"an up of a modifier not seen going down still goes out", {release(kRightShift)}, {"key 229 up [0]"}},
        {"focus loss releases held keys and buttons without modifiers or targets",
         {press(kLeftShift), press(kA), click(MouseButton::left, 400, 300), FocusLost{}, release(kA),
          lift(MouseButton::left, 400, 300), press(kA)},
         {"key 225 down [8]", "key 4 down [8]", "left down x1 0.5 0.5 @7", "key 4 up [0]", "key 225 up [0]",
          "left up x1 no target"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session->sent.clear();
        // Cases share one translator and may end with keys down, such as A at the end of the
        // held-modifiers case. Without this release the next press of A would count as a repeat.
        translator.releaseAllInput();
        // Caps Lock is a toggle and not a held key, so it is put back separately; otherwise the
        // next case could start with 16 in its modifiers.
        translator.seedCapsLock(false);
        translator.focusIn();
        // Discards the ups that the release above may have sent, so only the case's own steps are
        // compared.
        session->sent.clear();
        run(c.steps);
        EXPECT_THAT(session->sent, ElementsAreArray(c.sent));
    }
}

// The seed tells the translator that the lock was on before it saw any event. A therefore carries
// 16, the first press turns the lock off and goes out as an up, and the second turns it on again.
// The physical release in between sends nothing.
TEST_F(InputTranslatorTest, CapsLockSeededOnGoesUpAtTheNextPress) {
    translator.seedCapsLock(true);
    run({press(kA), press(kCapsLock), release(kCapsLock), press(kCapsLock)});
    EXPECT_THAT(session->sent, ElementsAre("key 4 down [16]", "key 57 up [0]", "key 57 down [16]"));
}

TEST_F(InputTranslatorTest, KeysWithoutFocusSendNothing) {
    translator.focusOut();
    // Includes Command-C, because the copy request must be held back without focus just as the
    // ordinary keys are.
    run({press(kLeftShift), press(kA), release(kA), release(kLeftShift), press(kLeftCommand), press(kC)});
    EXPECT_THAT(session->sent, IsEmpty());
}

TEST_F(InputTranslatorTest, Pointer) {
    // Positions become fractions of the picture: x / 800 and (y - 75) / 450, so (400, 300) gives
    // 0.5 0.5. With a button down, y = 550 lies below the bottom edge at 525 and is clamped to 1.
    // Wheel notches are divided by 12: 120 gives 10, -240 gives -20 and 60 gives 5. Where a
    // precise distance is present it wins, so -3.5 is sent and -42 is ignored. Middle and extra
    // both map to the centre button, and their times lie 4 seconds apart so that each counts as a
    // single click.
    const std::vector<Case> cases{
        {"a click at the picture's top edge",
         {click(MouseButton::left, 400, 75), lift(MouseButton::left, 400, 75)},
         {"left down x1 0.5 0 @7", "left up x1 0.5 0 @7"}},
        {"a move below the picture is nothing, a drag there is clamped to its bottom edge",
         {PointerMotion{{400, 550}, false}, PointerMotion{{400, 550}, true}, PointerMotion{{0, 300}, false}},
         {"move 0.5 1 @7", "move 0 0.5 @7"}},
        {"pressed inside, released outside: the up is clamped to the nearest edge",
         {click(MouseButton::right, 400, 300), lift(MouseButton::right, 900, 700)},
         {"right down x1 0.5 0.5 @7", "right up x1 1 1 @7"}},
        {"pressed outside the picture: neither down nor up",
         {click(MouseButton::left, 400, 20), lift(MouseButton::left, 400, 300)},
         {}},
        {"middle and extra buttons are the centre button; Back and Forward are left out",
         {click(MouseButton::back, 400, 300), lift(MouseButton::back, 400, 300), click(MouseButton::forward, 400, 300),
          lift(MouseButton::forward, 400, 300), click(MouseButton::middle, 0, 75, 5000ms),
          lift(MouseButton::middle, 0, 75), click(MouseButton::extra, 0, 75, 9000ms), lift(MouseButton::extra, 0, 75)},
         {"center down x1 0 0 @7", "center up x1 0 0 @7", "center down x1 0 0 @7", "center up x1 0 0 @7"}},
        {"a precise scroll goes as it is, a wheel's notches as ten per line, each after a move",
         {Wheel{{400, 300}, {0, -3.5}, {0, -42}}, Wheel{{400, 300}, {}, {0, 120}}, Wheel{{200, 300}, {}, {-240, 60}}},
         {"move 0.5 0.5 @7", "scroll 0 -3.5", "move 0.5 0.5 @7", "scroll 0 10", "move 0.25 0.5 @7", "scroll -20 5"}},
        {"a scroll outside the picture is nothing", {Wheel{{400, 10}, {}, {0, 120}}}, {}},
    };
    // There is no reset between cases here, so a case must not end with a button still held.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        session->sent.clear();
        run(c.steps);
        EXPECT_THAT(session->sent, ElementsAreArray(c.sent));
    }
}

// The picture's right and bottom edges (left + width, top + height) lie outside it: a press
// there is not sent, one a pixel inside is; the left and top edges are inside.
TEST_F(InputTranslatorTest, APressOnThePicturesFarEdgesIsOutside) {
    const struct {
        const char *name;
        // At 1000 × 450 the height sets the scale, 450 / 1080, and the 800 wide picture starts at
        // (1000 - 800) / 2 = 100 and ends at 900. At 800 × 600 the width sets it, and the picture
        // runs from 75 to 525.
        double viewWidth, viewHeight;  // the 1920 × 1080 picture is 800 × 450 in both
        double x, y;
        bool sent;
    } cases[] = {
        {"pillarboxed: on the right edge", 1000, 450, 900, 200, false},
        {"pillarboxed: a pixel inside the right edge", 1000, 450, 899, 200, true},
        {"pillarboxed: on the left edge", 1000, 450, 100, 200, true},
        {"pillarboxed: a pixel left of it", 1000, 450, 99, 200, false},
        {"letterboxed: on the bottom edge", 800, 600, 400, 525, false},
        {"letterboxed: a pixel above the bottom edge", 800, 600, 400, 524, true},
        {"letterboxed: a pixel above the top edge", 800, 600, 400, 74, false},
    };
    auto time = 0ms;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        session->sent.clear();
        translator.setViewSize(c.viewWidth, c.viewHeight);
        // One second is beyond the 400 ms limit, so presses at neighbouring points do not add up
        // to a double click.
        time += 1s;  // each press a single click
        run({click(MouseButton::left, c.x, c.y, time), lift(MouseButton::left, c.x, c.y)});
        // The release of a press that was refused sends nothing either, so an empty list is enough
        // to show that the press counted as outside.
        EXPECT_EQ(!session->sent.empty(), c.sent);
        if (c.sent) {
            EXPECT_THAT(session->sent.front(), testing::StartsWith("left down x1"));
        }
    }
}

// Runs one series of presses, in which each count depends on the press before it.
TEST_F(InputTranslatorTest, ClickCountsComeFromTheIntervalAndTheDistance) {
    const auto at = [&](MouseButton button, double x, std::chrono::milliseconds time) {
        translator.handle(click(button, x, 300, time));
        translator.handle(lift(button, x, 300));
    };
    // The third press comes exactly 400 ms after the second and still counts as x3, so the limit
    // is inclusive; it would fail if time ran from the first press. At 2101 ms the gap is 401 ms
    // and the count restarts. At 2200 ms the time fits, but the distance of 11 exceeds 10.
    // Changing the button restarts the count as well.
    at(MouseButton::left, 400, 1000ms);
    at(MouseButton::left, 405, 1300ms);   // within 400 ms and 10 units
    at(MouseButton::left, 400, 1700ms);   // counted from the previous press
    at(MouseButton::left, 400, 2101ms);   // too late
    at(MouseButton::left, 411, 2200ms);   // too far
    at(MouseButton::right, 411, 2300ms);  // another button
    at(MouseButton::right, 411, 2400ms);
    std::vector<std::string> counts;
    // Cuts each line before its coordinates. This works because every x used here, 400 to 411 in
    // an 800 wide view, is a fraction starting with "0.".
    for (const std::string &line : session->sent) counts.push_back(line.substr(0, line.find(" 0.")));
    EXPECT_THAT(counts, ElementsAre("left down x1", "left up x1", "left down x2", "left up x2", "left down x3",
                                    "left up x3", "left down x1", "left up x1", "left down x1", "left up x1",
                                    "right down x1", "right up x1", "right down x2", "right up x2"));
}

TEST_F(InputTranslatorTest, WithoutAPictureOnlyTheUpOfAHeldButtonGoesOut) {
    translator.handle(click(MouseButton::left, 400, 300));
    // The display goes while the left button is down. Its up must still be sent, or the button
    // would stay pressed on the remote side, and it carries no target because no position can be
    // worked out.
    session->display.reset();
    run({PointerMotion{{400, 300}, true}, Wheel{{400, 300}, {}, {0, 120}}, click(MouseButton::right, 400, 300),
         lift(MouseButton::right, 400, 300), lift(MouseButton::left, 400, 300)});
    // A display of zero width gives no picture either, so this press is dropped.
    session->display = protocol::RemoteDisplay{7, "Main", 0, 1080};
    translator.handle(click(MouseButton::left, 400, 300));
    // The display is valid again, so the next refusal comes from the zero view width alone.
    session->display = protocol::RemoteDisplay{7, "Main", 1920, 1080};
    translator.setViewSize(0, 600);
    translator.handle(click(MouseButton::left, 400, 300));
    EXPECT_THAT(session->sent, ElementsAre("left down x1 0.5 0.5 @7", "left up x1 no target"));
}

TEST_F(InputTranslatorTest, RemovalReleasesWhatIsHeld) {
    {
        // A second translator on the same session, limited to this scope so that its destruction
        // is what gets tested. The fixture's own translator holds nothing and adds no lines.
        InputTranslator removed{session, {}};
        removed.setViewSize(800, 600);
        removed.focusIn();
        removed.handle(press(kLeftCommand));
        removed.handle(click(MouseButton::left, 400, 300));
    }
    // Read after the scope has ended. Keys are released before buttons, and the button's up has no
    // target, as on focus loss.
    EXPECT_THAT(session->sent,
                ElementsAre("key 227 down [1]", "left down x1 0.5 0.5 @7", "key 227 up [0]", "left up x1 no target"));
}

}  // namespace
}  // namespace tolvan::viewer

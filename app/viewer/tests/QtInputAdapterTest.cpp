#include "viewer/QtInputAdapter.h"

#include "core/X11KeyCodes.h"
#include "viewer/testing/RecordingInputSession.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace tolvan::viewer {
namespace {

using testing::ElementsAreArray;

// X keycodes of a server with evdev keycodes.
constexpr quint32 kA = 38, kC = 54, kV = 55, kLeftShift = 50, kRightShift = 62, kCapsLock = 66, kLeftSuper = 133,
                  kRightAlt = 108, kLeftControl = 37;

std::shared_ptr<QEvent> key(QEvent::Type type, quint32 scanCode, bool autoRepeat = false) {
    return std::make_shared<QKeyEvent>(type, Qt::Key_unknown, Qt::NoModifier, scanCode, 0, 0, QString(), autoRepeat);
}
std::shared_ptr<QEvent> down(quint32 scanCode, bool autoRepeat = false) {
    return key(QEvent::KeyPress, scanCode, autoRepeat);
}
std::shared_ptr<QEvent> up(quint32 scanCode, bool autoRepeat = false) {
    return key(QEvent::KeyRelease, scanCode, autoRepeat);
}
std::shared_ptr<QEvent> mouse(QEvent::Type type, Qt::MouseButton button, QPointF at, Qt::MouseButtons held,
                              ulong time = 0) {
    auto event = std::make_shared<QMouseEvent>(type, at, at, button, held, Qt::NoModifier);
    event->setTimestamp(time);
    return event;
}
std::shared_ptr<QEvent> press(Qt::MouseButton button, QPointF at, ulong time = 0) {
    return mouse(QEvent::MouseButtonPress, button, at, button, time);
}
std::shared_ptr<QEvent> release(Qt::MouseButton button, QPointF at) {
    return mouse(QEvent::MouseButtonRelease, button, at, Qt::NoButton);
}
std::shared_ptr<QEvent> wheel(QPointF at, QPoint pixels, QPoint angle) {
    return std::make_shared<QWheelEvent>(at, at, pixels, angle, Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
}

struct Case {
    const char *name;
    std::vector<std::shared_ptr<QEvent>> events;
    std::vector<std::string> sent;
};

// A 1920 × 1080 display in an 800 × 600 view, as in the translation's tests.
class QtInputAdapterTest : public testing::Test {
protected:
    QtInputAdapterTest() {
        session->display = protocol::RemoteDisplay{7, "Main", 1920, 1080};
        translator.setViewSize(800, 600);
    }
    void deliver(QEvent &event) { adapter.handle(&event); }

    std::shared_ptr<RecordingInputSession> session = std::make_shared<RecordingInputSession>();
    InputTranslator translator{session, {std::chrono::milliseconds(400), 10}};
    QtInputAdapter adapter{translator};
};

TEST_F(QtInputAdapterTest, EventsBecomeTheSessionsInput) {
    const std::vector<Case> cases{
        {"Shift left and right around a key, by native scan code",
         {down(kLeftShift), down(kRightShift), down(kA), up(kA), up(kRightShift), up(kLeftShift)},
         {"key 225 down [8]", "key 229 down [8]", "key 4 down [8]", "key 4 up [8]", "key 229 up [8]",
          "key 225 up [0]"}},
        {"Super is Command and Alt is Option",
         {down(kLeftSuper), down(kRightAlt), up(kRightAlt), up(kLeftSuper)},
         {"key 227 down [1]", "key 230 down [3]", "key 230 up [1]", "key 227 up [0]"}},
        {"Super-C copies and Super-V pastes; Control-C is a key",
         {down(kLeftSuper), down(kC), up(kC), down(kV), up(kV), up(kLeftSuper), down(kLeftControl), down(kC)},
         {"key 227 down [1]", "copy \"Copying from Mac…\"", "paste local clipboard", "key 227 up [0]",
          "key 224 down [4]", "key 6 down [4]"}},
        {"X auto-repeat pairs are repeats without ups",
         {down(kA), up(kA, true), down(kA, true), up(kA)},
         {"key 4 down [0]", "key 4 down [0] repeat", "key 4 up [0]"}},
        {"Caps Lock and a scan code without a key",
         {down(kCapsLock), up(kCapsLock), down(255), down(kCapsLock)},
         {"key 57 down [16]", "key 57 up [0]"}},
        {"clicks counted from the double-click interval; Back and Forward left out; middle is centre",
         {press(Qt::LeftButton, {400, 300}, 1000), release(Qt::LeftButton, {400, 300}),
          press(Qt::LeftButton, {402, 300}, 1200),
          mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, {402, 300}, Qt::LeftButton, 1200),
          release(Qt::LeftButton, {402, 300}), press(Qt::BackButton, {400, 300}, 3000),
          release(Qt::BackButton, {400, 300}), press(Qt::ForwardButton, {400, 300}, 3100),
          release(Qt::ForwardButton, {400, 300}), press(Qt::MiddleButton, {0, 75}, 3200),
          release(Qt::MiddleButton, {0, 75})},
         {"left down x1 0.5 0.5 @7", "left up x1 0.5 0.5 @7", "left down x2 0.5025 0.5 @7", "left up x2 0.5025 0.5 @7",
          "center down x1 0 0 @7", "center up x1 0 0 @7"}},
        {"motion: a drag is clamped, a move outside the picture is nothing",
         {mouse(QEvent::MouseMove, Qt::NoButton, {400, 550}, Qt::NoButton),
          std::shared_ptr<QEvent>(new QHoverEvent(QEvent::HoverMove, {400, 560}, {400, 560}, {400, 300})),
          mouse(QEvent::MouseMove, Qt::NoButton, {400, 550}, Qt::LeftButton),
          std::shared_ptr<QEvent>(new QHoverEvent(QEvent::HoverMove, {200, 300}, {200, 300}, {400, 550}))},
         {"move 0.5 1 @7", "move 0.25 0.5 @7"}},
        {"a hover repeated where the last one was (after each frame) is no motion",
         {std::shared_ptr<QEvent>(new QHoverEvent(QEvent::HoverMove, {100, 300}, {100, 300}, {100, 300})),
          std::shared_ptr<QEvent>(new QHoverEvent(QEvent::HoverMove, {100, 300}, {100, 300}, {100, 300})),
          std::shared_ptr<QEvent>(new QHoverEvent(QEvent::HoverMove, {120, 300}, {120, 300}, {100, 300}))},
         {"move 0.125 0.5 @7", "move 0.15 0.5 @7"}},
        {"wheel: pixels are precise, angles are notches of ten",
         {wheel({400, 300}, {0, -3}, {0, -24}), wheel({400, 300}, {}, {0, 120}), wheel({400, 300}, {}, {-60, 0})},
         {"move 0.5 0.5 @7", "scroll 0 -3", "move 0.5 0.5 @7", "scroll 0 10", "move 0.5 0.5 @7", "scroll -5 0"}},
        {"focus loss releases what is held",
         {down(kA), press(Qt::RightButton, {400, 300}),
          std::shared_ptr<QEvent>(new QFocusEvent(QEvent::FocusOut, Qt::ActiveWindowFocusReason)), up(kA)},
         {"key 4 down [0]", "right down x1 0.5 0.5 @7", "key 4 up [0]", "right up x1 no target"}},
        {"window deactivation releases what is held",
         {down(kLeftShift), std::shared_ptr<QEvent>(new QEvent(QEvent::WindowDeactivate)), down(kLeftShift)},
         {"key 225 down [8]", "key 225 up [0]"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
        deliver(focusIn);
        session->sent.clear();
        for (const auto &event : c.events) deliver(*event);
        EXPECT_THAT(session->sent, ElementsAreArray(c.sent));
        translator.releaseAllInput();
        translator.seedCapsLock(false);
    }
}

TEST_F(QtInputAdapterTest, KeysAndShortcutOverridesAreTakenSoNoApplicationShortcutFires) {
    QFocusEvent focusIn(QEvent::FocusIn, Qt::OtherFocusReason);
    EXPECT_FALSE(adapter.handle(&focusIn));
    QKeyEvent shortcut(QEvent::ShortcutOverride, Qt::Key_Q, Qt::ControlModifier, 24 + 8, 0, 0);
    shortcut.ignore();
    EXPECT_TRUE(adapter.handle(&shortcut));
    EXPECT_TRUE(shortcut.isAccepted());
    const auto unknown = down(255);
    unknown->ignore();
    EXPECT_TRUE(adapter.handle(unknown.get()));
    EXPECT_TRUE(unknown->isAccepted());
}

// The lock toggled while another window had the keyboard: the next focus-in reads it again;
// an unknown state leaves the translator's own.
TEST_F(QtInputAdapterTest, EachFocusInSeedsCapsLockFromTheKeyboard) {
    std::optional<bool> keyboard = true;
    QtInputAdapter seeded(translator, [&keyboard] { return keyboard; });
    const auto focusAndType = [&] {
        QFocusEvent out(QEvent::FocusOut, Qt::OtherFocusReason), in(QEvent::FocusIn, Qt::OtherFocusReason);
        seeded.handle(&out);
        seeded.handle(&in);
        session->sent.clear();
        seeded.handle(down(kA).get());
        seeded.handle(up(kA).get());
        return session->sent;
    };
    EXPECT_THAT(focusAndType(), ElementsAreArray({"key 4 down [16]", "key 4 up [16]"}));
    keyboard = false;
    EXPECT_THAT(focusAndType(), ElementsAreArray({"key 4 down [0]", "key 4 up [0]"}));
    // Caps Lock pressed in the viewer, then nothing known at the next focus-in: the press counts.
    seeded.handle(down(kCapsLock).get());
    seeded.handle(up(kCapsLock).get());
    keyboard = std::nullopt;
    EXPECT_THAT(focusAndType(), ElementsAreArray({"key 4 down [16]", "key 4 up [16]"}));
}

// What the host posts at a Mac key code's position, the viewer reads back as that key code.
TEST(KeyPositions, EveryKeyTheHostCanPressReadsBackAsItself) {
    for (std::uint16_t mac = 0; mac < 256; ++mac) {
        const auto x11 = protocol::x11KeyCode(mac);
        if (!x11) continue;
        SCOPED_TRACE(mac);
        EXPECT_EQ(protocol::macKeyCode(*x11), mac);
    }
    EXPECT_EQ(protocol::macKeyCode(0), std::nullopt);
}

}  // namespace
}  // namespace tolvan::viewer

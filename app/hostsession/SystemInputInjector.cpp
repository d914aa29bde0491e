/*
 * Translates remote input events into calls on the event poster while keeping track of what is
 * held down. inject() picks the handler by event type; clicks and shortcuts are split into single
 * presses that go through inject() again, so they update the same held state as presses sent one
 * by one. That state decides whether a pointer move is a drag and tells releaseAll() what to let
 * go. The release key leads from key() into releaseAll(), which comes back to inject() for the
 * buttons.
 */
#include "hostsession/SystemInputInjector.h"

#include "core/RemoteKeyboardMapping.h"

#include <array>
#include <cmath>
#include <limits>

namespace tolvan::hostsession {
namespace {

using protocol::RemoteInputEvent;

// HID usage 104 (F13's place) is no key: its press lets go of everything.
constexpr std::uint16_t kReleaseEverythingUsage = 104;
// Right Command, Command, Shift, Option, Control, right Shift, right Option, right Control.
constexpr std::array<std::uint16_t, 8> kReleaseAllKeyCodes{54, 55, 56, 58, 59, 60, 61, 62};

// Joins the lambdas into one callable with an overload for each event type. An event type without
// a matching lambda does not compile in std::visit.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

// The point of the active display that the fractions name; none unless both lie in [0, 1] and
// the display is the active one.
std::optional<input::DisplayPoint> mapped(float x, float y, std::uint32_t displayID,
                                          std::optional<std::uint32_t> activeDisplayID) {
    const auto inUnitRange = [](float f) { return std::isfinite(f) && f >= 0 && f <= 1; };
    // An empty activeDisplayID is unequal to every id, so without an active display every point is
    // refused.
    if (!inUnitRange(x) || !inUnitRange(y) || activeDisplayID != displayID) return std::nullopt;
    return input::DisplayPoint{displayID, static_cast<double>(x), static_cast<double>(y)};
}

input::KeyFlags flagsOf(protocol::ModifierMask modifiers) {
    using protocol::ModifierMask;
    input::KeyFlags flags = 0;
    if (modifiers.contains(ModifierMask::command)) flags |= input::KeyFlag::command;
    if (modifiers.contains(ModifierMask::option)) flags |= input::KeyFlag::alternate;
    if (modifiers.contains(ModifierMask::control)) flags |= input::KeyFlag::control;
    if (modifiers.contains(ModifierMask::shift)) flags |= input::KeyFlag::shift;
    if (modifiers.contains(ModifierMask::capsLock)) flags |= input::KeyFlag::alphaShift;
    return flags;
}

// The flag that a modifier key's own release drops (left and right Control, Shift, Option, Command).
input::KeyFlags ownFlag(std::uint16_t usage) {
    // The left and right usages of a modifier lie four apart, so 225 and 229 both give shift. A
    // key that is no modifier drops nothing.
    switch (usage) {
    case 224:
    case 228: return input::KeyFlag::control;
    case 225:
    case 229: return input::KeyFlag::shift;
    case 226:
    case 230: return input::KeyFlag::alternate;
    case 227:
    case 231: return input::KeyFlag::command;
    default: return 0;
    }
}

// A scroll delta in whole pixels, truncated toward zero; none for one that is not a number or
// does not fit 32 bits.
std::optional<std::int32_t> wheelPixels(float delta) {
    if (!std::isfinite(delta)) return std::nullopt;
    // Compared as a double, which holds both 32-bit limits exactly. As a float the upper limit
    // would round up to 2147483648, and a delta of that size would pass the check and overflow in
    // the cast.
    const double whole = std::trunc(static_cast<double>(delta));
    if (whole < std::numeric_limits<std::int32_t>::min() || whole > std::numeric_limits<std::int32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::int32_t>(whole);
}

input::MouseEventType buttonEvent(protocol::PointerButton button, protocol::ButtonPhase phase) {
    const bool down = phase == protocol::ButtonPhase::down;
    switch (button) {
    case protocol::PointerButton::left: return down ? input::MouseEventType::leftDown : input::MouseEventType::leftUp;
    case protocol::PointerButton::right: return down ? input::MouseEventType::rightDown : input::MouseEventType::rightUp;
    case protocol::PointerButton::center: return down ? input::MouseEventType::otherDown : input::MouseEventType::otherUp;
    }
    // Reached only by a value outside the three buttons above.
    return input::MouseEventType::leftUp;
}

}  // namespace

SystemInputInjector::SystemInputInjector(input::EventPoster &poster) : m_poster(poster) {}

void SystemInputInjector::inject(const RemoteInputEvent &event, std::optional<std::uint32_t> activeDisplayID) {
    // Checked before anything is recorded, so an event that cannot be posted does not change the
    // held keys or buttons.
    if (!m_poster.canPost()) return;
    std::visit(Overloaded{
                   [&](const RemoteInputEvent::PointerMove &e) { pointerMove(e, activeDisplayID); },
                   [&](const RemoteInputEvent::PointerButton &e) { pointerButton(e, activeDisplayID); },
                   [&](const RemoteInputEvent::PointerClick &e) {
                       // Each half is a whole event of its own.
                       inject(RemoteInputEvent::PointerButton{e.button, protocol::ButtonPhase::down, e.clickCount, e.target},
                              activeDisplayID);
                       // Both halves carry the same target and active display, so a refused point
                       // drops the down and the up alike.
                       inject(RemoteInputEvent::PointerButton{e.button, protocol::ButtonPhase::up, e.clickCount, e.target},
                              activeDisplayID);
                   },
                   [&](const RemoteInputEvent::Scroll &e) { scroll(e); },
                   [&](const RemoteInputEvent::Key &e) { key(e); },
                   [&](const RemoteInputEvent::Text &e) {
                       // Text over the limit is dropped whole, not cut.
                       if (e.text.size() <= textLimitBytes) m_poster.postText(e.text);
                   },
                   [&](const RemoteInputEvent::Shortcut &e) { shortcut(e, activeDisplayID); },
               },
               event.value());
}

void SystemInputInjector::pointerMove(const RemoteInputEvent::PointerMove &move,
                                      std::optional<std::uint32_t> activeDisplayID) {
    const auto at = mapped(move.normalizedX, move.normalizedY, move.displayID, activeDisplayID);
    if (!at) return;
    auto type = input::MouseEventType::moved;
    // With several buttons held, one drag type is sent: left goes before right, and right before
    // center.
    if (m_leftButtonDown) type = input::MouseEventType::leftDragged;
    else if (m_heldButtons.contains(protocol::PointerButton::right)) type = input::MouseEventType::rightDragged;
    else if (m_heldButtons.contains(protocol::PointerButton::center)) type = input::MouseEventType::otherDragged;
    m_poster.postMouse(type, at, 0);
}

void SystemInputInjector::pointerButton(const RemoteInputEvent::PointerButton &press,
                                        std::optional<std::uint32_t> activeDisplayID) {
    std::optional<input::DisplayPoint> at;
    if (press.target) {
        // Only a press that names a target is checked against the active display; one without a
        // target is posted with no point.
        at = mapped(press.target->normalizedX, press.target->normalizedY, press.target->displayID, activeDisplayID);
        if (!at) return;
    }
    m_poster.postMouse(buttonEvent(press.button, press.phase), at, press.clickCount);
    const bool down = press.phase == protocol::ButtonPhase::down;
    if (down) m_heldButtons.insert(press.button);
    else m_heldButtons.erase(press.button);
    // Kept in step with the left button's entry in m_heldButtons; pointerMove() reads this flag
    // instead of the set.
    if (press.button == protocol::PointerButton::left) m_leftButtonDown = down;
}

void SystemInputInjector::scroll(const RemoteInputEvent::Scroll &scroll) {
    // The protocol carries any float: a delta that is no number or too large is dropped.
    const auto vertical = wheelPixels(scroll.deltaY);
    const auto horizontal = wheelPixels(scroll.deltaX);
    // One bad axis drops the whole event. A deltaX of 12.7 with a deltaY of -3.9 is posted as -3
    // vertical and 12 horizontal.
    if (!vertical || !horizontal) return;
    m_poster.postScroll(*vertical, *horizontal);
}

void SystemInputInjector::key(const RemoteInputEvent::Key &key) {
    const bool down = key.phase == protocol::KeyPhase::down;
    // Handled before the table lookup so that this usage is never posted as a key; its release
    // does nothing.
    if (key.usage == kReleaseEverythingUsage) {
        if (down) releaseAll();
        return;
    }
    const auto &table = protocol::RemoteKeyboardMapping::hidUsageToKeyCode();
    const auto found = table.find(key.usage);
    if (found == table.end()) return;
    const std::uint16_t keyCode = found->second;
    // A set, so repeated downs of a held key leave one entry and a single up clears it.
    if (down) m_heldKeys.insert(keyCode);
    else m_heldKeys.erase(keyCode);
    input::KeyFlags flags = flagsOf(key.modifiers);
    // The event's modifiers may still name the key being let go: releasing usage 225 with Shift
    // and Command set posts Command alone.
    if (!down) flags &= ~ownFlag(key.usage);
    m_poster.postKey(keyCode, down, flags, key.repeatKey);
}

void SystemInputInjector::shortcut(const RemoteInputEvent::Shortcut &shortcut,
                                   std::optional<std::uint32_t> activeDisplayID) {
    for (const std::uint16_t usage : shortcut.keys) {
        inject(RemoteInputEvent::Key{usage, protocol::KeyPhase::down, shortcut.modifiers, false}, activeDisplayID);
    }
    // Released in reverse, so the key pressed first is let go last: keys 227 and 6 go down as 227,
    // 6 and up as 6, 227.
    for (auto it = shortcut.keys.rbegin(); it != shortcut.keys.rend(); ++it) {
        inject(RemoteInputEvent::Key{*it, protocol::KeyPhase::up, shortcut.modifiers, false}, activeDisplayID);
    }
}

void SystemInputInjector::releaseAll() {
    m_poster.cancelText();  // text still to type would press keys again
    // The modifiers are added whether or not they were seen going down here, and the set keeps one
    // that is also held from being released twice.
    std::set<std::uint16_t> keys = m_heldKeys;
    keys.insert(kReleaseAllKeyCodes.begin(), kReleaseAllKeyCodes.end());
    for (const std::uint16_t keyCode : keys) m_poster.postKey(keyCode, false, 0, false);
    m_heldKeys.clear();
    // A copy, because each inject() below erases its button from m_heldButtons during the loop.
    const auto buttons = m_heldButtons;
    for (const auto button : buttons) {
        // No target is given, so the release gets through without an active display.
        inject(RemoteInputEvent::PointerButton{button, protocol::ButtonPhase::up, 1, std::nullopt}, std::nullopt);
    }
    // inject() returns early when the poster cannot post, which would leave the buttons recorded
    // as held.
    m_heldButtons.clear();
    m_leftButtonDown = false;
}

}  // namespace tolvan::hostsession

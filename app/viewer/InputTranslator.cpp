#include "viewer/InputTranslator.h"

#include "core/RemoteKeyboardMapping.h"
#include "core/Uuid.h"

#include <algorithm>
#include <cmath>

namespace tolvan::viewer {

using protocol::ModifierMask;
using protocol::RemoteInputEvent;

namespace {

constexpr std::uint16_t kCapsLockKeyCode = 57;
constexpr std::uint16_t kCapsLockUsage = 57;
constexpr std::uint16_t kCKeyCode = 8;  // ANSI position of C
constexpr std::uint16_t kVKeyCode = 9;  // ANSI position of V
constexpr double kAnglePerLine = 120;   // one wheel notch
constexpr float kLineScrollFactor = 10;

// Mac key codes 54 to 63 are the modifier keys: Command, Shift, Caps Lock, Option, Control on
// both sides, and Function.
constexpr bool isModifierKey(std::uint16_t keyCode) {
    return keyCode >= 54 && keyCode <= 63;
}

// The family flag of a modifier key, by Mac key code.
std::optional<ModifierMask> familyOfKeyCode(std::uint16_t keyCode) {
    switch (keyCode) {
        case 55:
        case 54:
            return ModifierMask::command;
        case 56:
        case 60:
            return ModifierMask::shift;
        case 58:
        case 61:
            return ModifierMask::option;
        case 59:
        case 62:
            return ModifierMask::control;
        default:
            return std::nullopt;
    }
}

// The family flag of a modifier key, by HID usage (left, then right).
std::optional<ModifierMask> familyOfUsage(std::uint16_t usage) {
    switch (usage) {
        case 224:
        case 228:
            return ModifierMask::control;
        case 225:
        case 229:
            return ModifierMask::shift;
        case 226:
        case 230:
            return ModifierMask::option;
        case 227:
        case 231:
            return ModifierMask::command;
        default:
            return std::nullopt;
    }
}

std::optional<std::uint16_t> usageOf(std::uint16_t keyCode) {
    const auto &table = protocol::RemoteKeyboardMapping::keyCodeToHIDUsage();
    const auto found = table.find(keyCode);
    if (found == table.end()) return std::nullopt;
    return found->second;
}

// Back and Forward have no button of their own on the wire and are left out; every other
// button beyond the second is the centre one.
std::optional<protocol::PointerButton> wireButton(MouseButton button) {
    switch (button) {
        case MouseButton::left:
            return protocol::PointerButton::left;
        case MouseButton::right:
            return protocol::PointerButton::right;
        case MouseButton::middle:
        case MouseButton::extra:
            return protocol::PointerButton::center;
        case MouseButton::back:
        case MouseButton::forward:
            return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

InputTranslator::InputTranslator(std::shared_ptr<ViewerInputSession> session, Settings settings)
    : m_session(session), m_settings(settings), m_chain(std::move(session)) {}

InputTranslator::~InputTranslator() {
    releaseAllInput();
}

void InputTranslator::setViewSize(double width, double height) {
    m_width = width;
    m_height = height;
}

void InputTranslator::focusOut() {
    m_focused = false;
    releaseAllInput();
}

void InputTranslator::releaseAllInput() {
    for (const std::uint16_t usage : m_keys) {
        enqueue(RemoteInputEvent(RemoteInputEvent::Key{usage, protocol::KeyPhase::up, {}, false}));
    }
    for (const protocol::PointerButton button : m_buttons) {
        enqueue(RemoteInputEvent(RemoteInputEvent::PointerButton{button, protocol::ButtonPhase::up, 1, std::nullopt}));
    }
    m_keys.clear();
    m_buttons.clear();
    m_clickCounts.clear();
    // What is still down locally is reported again by its own release, if the focus is back.
    m_pressed.clear();
}

ModifierMask InputTranslator::flags() const {
    ModifierMask mask;
    for (const std::uint16_t keyCode : m_pressed) {
        if (const auto family = familyOfKeyCode(keyCode)) mask.formUnion(*family);
    }
    if (m_capsLock) mask.formUnion(ModifierMask::capsLock);
    return mask;
}

void InputTranslator::handle(const KeyPress &event) {
    // Without a release in between, a second press is the system repeating the key.
    const bool repeat = event.autoRepeat || m_pressed.contains(event.keyCode);
    m_pressed.insert(event.keyCode);
    if (isModifierKey(event.keyCode)) {
        // Modifier keys change the flags once per press; Caps Lock toggles its lock.
        if (repeat) return;
        if (event.keyCode == kCapsLockKeyCode) m_capsLock = !m_capsLock;
        if (m_focused) flagsChanged(event.keyCode);
        return;
    }
    if (m_focused) keyDown(event.keyCode, repeat);
}

void InputTranslator::handle(const KeyRelease &event) {
    // The release half of a repeat: the key stays down.
    if (event.autoRepeat) return;
    m_pressed.erase(event.keyCode);
    if (!m_focused) return;
    if (isModifierKey(event.keyCode)) {
        // Caps Lock reports its lock, which a release does not change.
        if (event.keyCode != kCapsLockKeyCode) flagsChanged(event.keyCode);
        return;
    }
    keyUp(event.keyCode);
}

void InputTranslator::keyDown(std::uint16_t keyCode, bool repeat) {
    const ModifierMask mask = flags();
    const ModifierMask chord{ModifierMask::shift, ModifierMask::control, ModifierMask::option, ModifierMask::command};
    if (mask.intersection(chord) == ModifierMask::command && (keyCode == kCKeyCode || keyCode == kVKeyCode)) {
        // The shortcuts become clipboard requests, once per press; the key itself never goes out.
        if (repeat) return;
        if (keyCode == kCKeyCode) {
            enqueue(ClipboardRequest{{protocol::Uuid::random(), protocol::RemoteClipboardOperation::copy, std::nullopt},
                                     QStringLiteral("Copying from Mac…")});
        } else {
            enqueue(PasteRequest{});
        }
        return;
    }
    const auto usage = usageOf(keyCode);
    if (!usage) return;
    m_keys.insert(*usage);
    enqueue(RemoteInputEvent(RemoteInputEvent::Key{*usage, protocol::KeyPhase::down, mask, repeat}));
}

void InputTranslator::keyUp(std::uint16_t keyCode) {
    const auto usage = usageOf(keyCode);
    if (!usage || m_keys.erase(*usage) == 0) return;
    enqueue(RemoteInputEvent(RemoteInputEvent::Key{*usage, protocol::KeyPhase::up, flags(), false}));
}

// The flags tell only whether some key of a family is down: a change for a key already held
// means that this key came up while its twin stays down. Ups go out even for keys not held.
void InputTranslator::flagsChanged(std::uint16_t keyCode) {
    const auto usage = usageOf(keyCode);
    if (!usage) return;
    const ModifierMask mask = flags();
    bool down = false;
    if (*usage == kCapsLockUsage) {
        down = mask.contains(ModifierMask::capsLock);
    } else if (const auto family = familyOfUsage(*usage)) {
        down = mask.contains(*family) && !m_keys.contains(*usage);
    } else {
        return;
    }
    if (down) {
        m_keys.insert(*usage);
    } else {
        m_keys.erase(*usage);
    }
    enqueue(RemoteInputEvent(
        RemoteInputEvent::Key{*usage, down ? protocol::KeyPhase::down : protocol::KeyPhase::up, mask, false}));
}

std::optional<protocol::PointerTarget> InputTranslator::pointerTarget(ViewPoint at, bool allowOutside) const {
    const auto display = m_session->activeDisplay();
    if (!display || display->pixelWidth <= 0 || display->pixelHeight <= 0 || m_width <= 0 || m_height <= 0) {
        return std::nullopt;
    }
    const double pixelWidth = static_cast<double>(display->pixelWidth);
    const double pixelHeight = static_cast<double>(display->pixelHeight);
    const double scale = std::min(m_width / pixelWidth, m_height / pixelHeight);
    const double width = pixelWidth * scale;
    const double height = pixelHeight * scale;
    const double left = (m_width - width) * 0.5;
    const double top = (m_height - height) * 0.5;
    const bool inside = at.x >= left && at.x < left + width && at.y >= top && at.y < top + height;
    if (!allowOutside && !inside) return std::nullopt;
    return protocol::PointerTarget{static_cast<float>(std::clamp((at.x - left) / width, 0.0, 1.0)),
                                   static_cast<float>(std::clamp((at.y - top) / height, 0.0, 1.0)), display->displayID};
}

void InputTranslator::handle(const PointerMotion &event) {
    const auto target = pointerTarget(event.at, event.buttonHeld);
    if (!target) return;
    enqueue(
        RemoteInputEvent(RemoteInputEvent::PointerMove{target->normalizedX, target->normalizedY, target->displayID}));
}

void InputTranslator::handle(const ButtonPress &event) {
    const auto button = wireButton(event.button);
    if (!button) return;
    std::uint8_t count = 1;
    if (m_lastPress && m_lastPress->button == *button && event.time >= m_lastPress->time &&
        event.time - m_lastPress->time <= m_settings.doubleClickInterval &&
        std::abs(event.at.x - m_lastPress->at.x) + std::abs(event.at.y - m_lastPress->at.y) <=
            m_settings.clickDistance) {
        count = static_cast<std::uint8_t>(std::min(m_lastPress->count + 1, 255));
    }
    m_lastPress = LastPress{*button, event.at, event.time, count};
    const auto target = pointerTarget(event.at, false);
    if (!target) return;
    m_buttons.insert(*button);
    m_clickCounts[*button] = count;
    enqueue(RemoteInputEvent(RemoteInputEvent::PointerButton{*button, protocol::ButtonPhase::down, count, target}));
}

void InputTranslator::handle(const ButtonRelease &event) {
    const auto button = wireButton(event.button);
    if (!button) return;
    const auto target = pointerTarget(event.at, true);
    if (m_buttons.erase(*button) == 0) return;
    const std::uint8_t count = m_clickCounts[*button];
    m_clickCounts.erase(*button);
    enqueue(RemoteInputEvent(RemoteInputEvent::PointerButton{*button, protocol::ButtonPhase::up, count, target}));
}

void InputTranslator::handle(const Wheel &event) {
    const auto target = pointerTarget(event.at, false);
    if (!target) return;
    enqueue(
        RemoteInputEvent(RemoteInputEvent::PointerMove{target->normalizedX, target->normalizedY, target->displayID}));
    // Precise deltas are pixels; a wheel's notches are lines of ten.
    const bool precise = event.pixelDelta.x != 0 || event.pixelDelta.y != 0;
    const auto delta = [&](double pixels, double angle) {
        return precise ? static_cast<float>(pixels) : static_cast<float>(angle / kAnglePerLine) * kLineScrollFactor;
    };
    enqueue(RemoteInputEvent(RemoteInputEvent::Scroll{delta(event.pixelDelta.x, event.angleDelta.x),
                                                      delta(event.pixelDelta.y, event.angleDelta.y),
                                                      protocol::ScrollPhase::changed, protocol::ScrollPhase::none}));
}

}  // namespace tolvan::viewer

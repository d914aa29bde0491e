#pragma once
#include "core/ButtonPhase.h"
#include "core/JsonCodec.h"
#include "core/KeyPhase.h"
#include "core/ModifierMask.h"
#include "core/PointerButton.h"
#include "core/PointerTarget.h"
#include "core/ScrollPhase.h"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tolvan::protocol {

// One input action a controller asks a host to perform. Keys are USB HID keyboard usages (usage
// page 7). JSON: an object with exactly one member named after the case ("pointerMove", ...,
// "shortcut") whose value holds the case's fields; the text case holds its string as "_0".
// Only the JSON form is checked here: ranges, displays and permissions are the host's business.
class RemoteInputEvent {
public:
    // Move the pointer to this point of that display.
    struct PointerMove {
        float normalizedX = 0;
        float normalizedY = 0;
        std::uint32_t displayID = 0;
        friend bool operator==(const PointerMove &, const PointerMove &) = default;
    };
    // Press or release one button, at `target` or, without one, at the current position.
    struct PointerButton {
        protocol::PointerButton button = protocol::PointerButton::left;
        ButtonPhase phase = ButtonPhase::down;
        std::uint8_t clickCount = 1;
        std::optional<PointerTarget> target;
        friend bool operator==(const PointerButton &, const PointerButton &) = default;
    };
    // A whole click (press and release), at `target` or at the current position.
    struct PointerClick {
        protocol::PointerButton button = protocol::PointerButton::left;
        std::uint8_t clickCount = 1;
        std::optional<PointerTarget> target;
        friend bool operator==(const PointerClick &, const PointerClick &) = default;
    };
    // Scroll by the deltas, in pixels.
    struct Scroll {
        float deltaX = 0;
        float deltaY = 0;
        ScrollPhase phase = ScrollPhase::none;
        ScrollPhase momentumPhase = ScrollPhase::none;
        friend bool operator==(const Scroll &, const Scroll &) = default;
    };
    // One key down or up; `repeatKey` marks an automatic repeat of a held key.
    struct Key {
        std::uint16_t usage = 0;
        KeyPhase phase = KeyPhase::down;
        ModifierMask modifiers;
        bool repeatKey = false;
        friend bool operator==(const Key &, const Key &) = default;
    };
    // Type these characters as Unicode text, not as key presses.
    struct Text {
        std::string text;
        friend bool operator==(const Text &, const Text &) = default;
    };
    // The keys go down in order with `modifiers` held, then come up in reverse order.
    struct Shortcut {
        std::vector<std::uint16_t> keys;
        ModifierMask modifiers;
        friend bool operator==(const Shortcut &, const Shortcut &) = default;
    };

    using Case = std::variant<PointerMove, PointerButton, PointerClick, Scroll, Key, Text, Shortcut>;

private:
    template <class C, class... A>
    static constexpr bool isOneOf(const std::variant<A...> *) {
        return (std::is_same_v<C, A> || ...);
    }
    template <class C>
    static constexpr bool isCase = std::is_same_v<C, Case> || isOneOf<C>(static_cast<const Case *>(nullptr));

public:
    // Built from one case, or from a Case. Only the case types themselves convert, so that a
    // stray number or string never becomes an event by brace elision into a case.
    template <class C>
    requires isCase<std::remove_cvref_t<C>> RemoteInputEvent(C &&event)
        : m_case(std::forward<C>(event)) {}  // NOLINT: each case is an event

    const Case &value() const { return m_case; }
    template <class C>
    const C *getIf() const {
        return std::get_if<C>(&m_case);
    }

    static RemoteInputEvent fromJson(const Json &value, const JsonPath &path);
    Json toJson() const;
    friend bool operator==(const RemoteInputEvent &, const RemoteInputEvent &) = default;

private:
    Case m_case;
};

}  // namespace tolvan::protocol

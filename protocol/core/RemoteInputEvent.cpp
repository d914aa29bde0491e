/*
 * Converts input events to and from a JSON object whose single member is named after the case.
 * Variant index ties the parts together: caseNames maps it to the name, readCaseAt to the function
 * that reads the fields, and toJson takes it from the stored variant. Reading first finds the
 * case, then opens its inner object, then builds the alternative; writing visits the alternative
 * with Writer and puts the result under its name.
 */
#include "core/RemoteInputEvent.h"

#include <array>

namespace tolvan::protocol {
namespace {

using Event = RemoteInputEvent;

// In the order of the alternatives of RemoteInputEvent::Case.
const std::vector<std::string_view> &caseNames() {
    // Reordering either this list or the variant alone would still compile, but would read and
    // write events under the wrong names.
    static const std::vector<std::string_view> names{"pointerMove", "pointerButton", "pointerClick", "scroll",
                                                     "key",         "text",          "shortcut"};
    return names;
}

// Reads the fields of the case at variant index I from its object, in declaration order.
template <std::size_t I>
Event::Case readCase(const ObjectReader &r) {
    using C = std::variant_alternative_t<I, Event::Case>;
    if constexpr (std::is_same_v<C, Event::PointerMove>) {
        return C{r.required<float>("normalizedX"), r.required<float>("normalizedY"),
                 r.required<std::uint32_t>("displayID")};
    } else if constexpr (std::is_same_v<C, Event::PointerButton>) {
        // Unqualified PointerButton is the enum of mouse buttons here, while Event::PointerButton
        // is the case struct that holds one.
        return C{r.required<PointerButton>("button"), r.required<ButtonPhase>("phase"),
                 r.required<std::uint8_t>("clickCount"), r.optional<PointerTarget>("target")};
    } else if constexpr (std::is_same_v<C, Event::PointerClick>) {
        return C{r.required<PointerButton>("button"), r.required<std::uint8_t>("clickCount"),
                 r.optional<PointerTarget>("target")};
    } else if constexpr (std::is_same_v<C, Event::Scroll>) {
        return C{r.required<float>("deltaX"), r.required<float>("deltaY"), r.required<ScrollPhase>("phase"),
                 r.required<ScrollPhase>("momentumPhase")};
    } else if constexpr (std::is_same_v<C, Event::Key>) {
        return C{r.required<std::uint16_t>("usage"), r.required<KeyPhase>("phase"),
                 r.required<ModifierMask>("modifiers"), r.required<bool>("repeatKey")};
    } else if constexpr (std::is_same_v<C, Event::Text>) {
        return C{r.required<std::string>("_0")};
    } else {
        // An alternative added to the variant without a branch above lands here and stops the
        // build, instead of being read as a shortcut.
        static_assert(std::is_same_v<C, Event::Shortcut>);
        return C{r.required<std::vector<std::uint16_t>>("keys"), r.required<ModifierMask>("modifiers")};
    }
}

// Turns a run-time index into a compile-time one through a table with one readCase instance per
// alternative. For "scroll" the index is 3, so readers[3] calls readCase<3>, which builds a
// Scroll. The table access has no range check, so `index` must be below the number of
// alternatives.
template <std::size_t... I>
Event::Case readCaseAt(std::size_t index, const ObjectReader &r, std::index_sequence<I...>) {
    using Reader = Event::Case (*)(const ObjectReader &);
    static constexpr std::array<Reader, sizeof...(I)> readers{&readCase<I>...};
    return readers[index](r);
}

// One overload for each alternative: std::visit does not compile if one cannot be handled. The
// member names must match those in readCase, or an event written here could not be read back.
struct Writer {
    Json operator()(const Event::PointerMove &e) const {
        return ObjectWriter()
            .add("normalizedX", e.normalizedX)
            .add("normalizedY", e.normalizedY)
            .add("displayID", e.displayID)
            .take();
    }
    Json operator()(const Event::PointerButton &e) const {
        return ObjectWriter()
            .add("button", e.button)
            .add("phase", e.phase)
            .add("clickCount", e.clickCount)
            .add("target", e.target)
            .take();
    }
    Json operator()(const Event::PointerClick &e) const {
        return ObjectWriter().add("button", e.button).add("clickCount", e.clickCount).add("target", e.target).take();
    }
    Json operator()(const Event::Scroll &e) const {
        return ObjectWriter()
            .add("deltaX", e.deltaX)
            .add("deltaY", e.deltaY)
            .add("phase", e.phase)
            .add("momentumPhase", e.momentumPhase)
            .take();
    }
    Json operator()(const Event::Key &e) const {
        return ObjectWriter()
            .add("usage", e.usage)
            .add("phase", e.phase)
            .add("modifiers", e.modifiers)
            .add("repeatKey", e.repeatKey)
            .take();
    }
    Json operator()(const Event::Text &e) const { return ObjectWriter().add("_0", e.text).take(); }
    Json operator()(const Event::Shortcut &e) const {
        return ObjectWriter().add("keys", e.keys).add("modifiers", e.modifiers).take();
    }
};

}  // namespace

RemoteInputEvent RemoteInputEvent::fromJson(const Json &value, const JsonPath &path) {
    // Stops the build when the number of alternatives changes, as a reminder that caseNames needs
    // the same change. It does not check the order.
    static_assert(std::variant_size_v<Case> == 7);
    const std::size_t index = keyedCase(value, path, "RemoteInputEvent", caseNames());
    const std::string_view name = caseNames()[index];
    const ObjectReader fields = keyedFields(value, path, name);
    return RemoteInputEvent(readCaseAt(index, fields, std::make_index_sequence<std::variant_size_v<Case>>{}));
}

Json RemoteInputEvent::toJson() const {
    Json out = Json::object();
    // A Text holding "hi" has index 5, so the result is {"text":{"_0":"hi"}}.
    out[std::string(caseNames()[m_case.index()])] = std::visit(Writer{}, m_case);
    return out;
}

}  // namespace tolvan::protocol

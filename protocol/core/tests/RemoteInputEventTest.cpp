/*
 * Checks the wire form of remote input: an event is an object with one member named after its
 * case, whose value holds the fields. Events are encoded to JSON and decoded back, then spoiled in
 * one place at a time to pin the error kind and path. The modifier mask travels as a plain number
 * inside key and shortcut events, so its own tests cover the bit values and the set operations.
 * Names and numbers here are a contract with the peer: changing one breaks the exchange.
 */
#include "core/RemoteInputEvent.h"

#include <gtest/gtest.h>

#include "DecodeFailure.h"

namespace tolvan::protocol {
namespace {

using namespace decodetest;
using Event = RemoteInputEvent;
using Kind = DecodingError::Kind;

// Only the case types convert to an event: a bare usage or string would otherwise become a key
// or text event by brace elision.
static_assert(std::is_convertible_v<Event::Key, Event> && std::is_convertible_v<Event::Case, Event>);
// Checked while compiling, so a change that lets a bare number or string convert to an event stops
// the build.
static_assert(!std::is_convertible_v<std::uint16_t, Event> && !std::is_convertible_v<const char *, Event>);

struct WireCase {
    const char *name;
    // The JSON beside it has to match in both directions: the event must encode to it and must be
    // what it decodes to.
    Event event;
    const char *json;
};

TEST(RemoteInputEvent, EachCaseWritesItsKeyedFormAndReadsBack) {
    // An absent target is left out, not written as null. Command is 1 and option is 2, which gives
    // the modifiers value 3. The last row uses 32, a bit without a name, and it must come through
    // unchanged.
    const WireCase cases[] = {
        {"PointerMove", Event::PointerMove{0.25f, 0.5f, 69733382},
         R"({"pointerMove":{"normalizedX":0.25,"normalizedY":0.5,"displayID":69733382}})"},
        {"ButtonWithTarget",
         Event::PointerButton{PointerButton::right, ButtonPhase::up, 2, PointerTarget{0.1f, 1.0f, 4}},
         R"({"pointerButton":{"button":"right","phase":"up","clickCount":2,"target":{"normalizedX":0.1,"normalizedY":1.0,"displayID":4}}})"},
        {"ButtonWithoutTarget", Event::PointerButton{PointerButton::center, ButtonPhase::down, 1, std::nullopt},
         R"({"pointerButton":{"button":"center","phase":"down","clickCount":1}})"},
        {"ClickWithoutTarget", Event::PointerClick{PointerButton::left, 255, std::nullopt},
         R"({"pointerClick":{"button":"left","clickCount":255}})"},
        {"Scroll", Event::Scroll{-3.5f, 120.0f, ScrollPhase::cancelled, ScrollPhase::began},
         R"({"scroll":{"deltaX":-3.5,"deltaY":120.0,"phase":"cancelled","momentumPhase":"began"}})"},
        {"KeyWithCommandOption", Event::Key{4, KeyPhase::down, {ModifierMask::command, ModifierMask::option}, true},
         R"({"key":{"usage":4,"phase":"down","modifiers":3,"repeatKey":true}})"},
        {"Text", Event::Text{"h\xC3\xA9llo \"x\""}, R"({"text":{"_0":"h\u00e9llo \"x\""}})"},
        {"EmptyShortcut", Event::Shortcut{{}, ModifierMask()}, R"({"shortcut":{"keys":[],"modifiers":0}})"},
        {"Shortcut", Event::Shortcut{{224, 6}, ModifierMask(32)}, R"({"shortcut":{"keys":[224,6],"modifiers":32}})"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(encode(c.event), parseJson(c.json));
        EXPECT_EQ(decodeText<Event>(c.json), c.event);
    }
    // Decimal text of a float is its shortest form, not the widened double.
    EXPECT_EQ(dumpJson(encode(Event(Event::PointerMove{0.1f, 0.3f, 1}))),
              R"({"pointerMove":{"normalizedX":0.1,"normalizedY":0.3,"displayID":1}})");
}

TEST(RemoteInputEvent, ReadingIgnoresUnknownMembersAndTakesNullTargetAsNone) {
    // Unknown members are skipped both beside the case member and among its fields; only the known
    // case name counts towards the choice.
    EXPECT_EQ(decodeText<Event>(R"({"extra":{"x":1},"text":{"_0":"a","extra":true}})"), Event(Event::Text{"a"}));
    // Null reads like an absent target here, although writing would omit the member, so this text
    // does not come back unchanged.
    EXPECT_EQ(decodeText<Event>(R"({"pointerClick":{"button":"left","clickCount":1,"target":null}})"),
              Event(Event::PointerClick{PointerButton::left, 1, std::nullopt}));
    EXPECT_EQ(decodeText<Event>(R"({"pointerButton":{"button":"left","phase":"up","clickCount":1,"target":null}})"),
              Event(Event::PointerButton{PointerButton::left, ButtonPhase::up, 1, std::nullopt}));
}

TEST(RemoteInputEvent, OnlyExactlyOneCaseMemberSelectsACase) {
    // No case, two cases, an unknown name and a wrong capital all leave a count other than one,
    // and thus give the same error.
    for (const char *bad :
         {"{}", R"({"key":{},"scroll":{}})", R"({"keyDown":{"usage":4}})", R"({"Text":{"_0":"a"}})"}) {
        const auto error = decodeFailure<Event>(bad);
        // Stops the test before the empty result would be dereferenced below.
        ASSERT_TRUE(error) << bad;
        EXPECT_EQ(error->kind(), Kind::TypeMismatch) << bad;
        EXPECT_EQ(error->description(), kInvalidKeyCount) << bad;
        // The fault lies in the event object as a whole, so the path stays at the root.
        EXPECT_EQ(error->path(), "") << bad;
    }
}

TEST(RemoteInputEvent, MalformedFieldsFailTheWholeEvent) {
    // A wrong JSON type is a TypeMismatch, while the right type with an unusable value, such as
    // 256 for an 8-bit count, 1.5 for an integer or an unknown name, is DataCorrupted. A null in
    // place of a case's object is a TypeMismatch too, unlike a null field, which is ValueNotFound.
    // A target that is present must be complete. Paths reach down to the array element, as in
    // shortcut.keys[1], where 70000 exceeds 65535.
    expectFailures<Event>({
        {R"([{"text":{"_0":"a"}}])", Kind::TypeMismatch, ""},
        {R"({"text":"a"})", Kind::TypeMismatch, "text"},
        {R"({"text":null})", Kind::TypeMismatch, "text"},
        {R"({"pointerClick":null,"other":1})", Kind::TypeMismatch, "pointerClick"},
        {R"({"text":{"_0":null}})", Kind::ValueNotFound, "text._0"},
        {R"({"text":{"0":"a"}})", Kind::KeyNotFound, "text._0"},
        {R"({"pointerClick":{"button":"left","clickCount":256}})", Kind::DataCorrupted, "pointerClick.clickCount"},
        {R"({"pointerClick":{"button":"Left","clickCount":1}})", Kind::DataCorrupted, "pointerClick.button"},
        {R"({"pointerClick":{"button":"left","clickCount":1.5}})", Kind::DataCorrupted, "pointerClick.clickCount"},
        {R"({"pointerClick":{"button":"left","clickCount":1,"target":{"normalizedX":0,"normalizedY":0}}})",
         Kind::KeyNotFound, "pointerClick.target.displayID"},
        {R"({"pointerButton":{"button":"left","clickCount":1}})", Kind::KeyNotFound, "pointerButton.phase"},
        {R"({"pointerMove":{"normalizedX":0,"normalizedY":0,"displayID":4294967296}})", Kind::DataCorrupted,
         "pointerMove.displayID"},
        {R"({"pointerMove":{"normalizedX":"0","normalizedY":0,"displayID":1}})", Kind::TypeMismatch,
         "pointerMove.normalizedX"},
        {R"({"pointerMove":{"normalizedX":1e39,"normalizedY":0,"displayID":1}})", Kind::DataCorrupted,
         "pointerMove.normalizedX"},
        {R"({"scroll":{"deltaX":0,"deltaY":0,"phase":"cancelld","momentumPhase":"none"}})", Kind::DataCorrupted,
         "scroll.phase"},
        {R"({"key":{"phase":"down","modifiers":0,"repeatKey":false}})", Kind::KeyNotFound, "key.usage"},
        {R"({"key":{"usage":-1,"phase":"down","modifiers":0,"repeatKey":false}})", Kind::DataCorrupted, "key.usage"},
        {R"({"key":{"usage":65536,"phase":"down","modifiers":0,"repeatKey":false}})", Kind::DataCorrupted, "key.usage"},
        {R"({"key":{"usage":4,"phase":"down","modifiers":65536,"repeatKey":false}})", Kind::DataCorrupted,
         "key.modifiers"},
        {R"({"key":{"usage":4,"phase":"down","modifiers":0,"repeatKey":"false"}})", Kind::TypeMismatch,
         "key.repeatKey"},
        {R"({"shortcut":{"keys":[4,70000],"modifiers":0}})", Kind::DataCorrupted, "shortcut.keys[1]"},
        {R"({"shortcut":{"modifiers":0}})", Kind::KeyNotFound, "shortcut.keys"},
    });
}

TEST(RemoteInputEvent, PhaseAndButtonNamesMatchExactly) {
    // Walks the name table itself, so a phase added there is covered without touching the test.
    for (const auto &[value, raw] : EnumStrings<ScrollPhase>::values) {
        EXPECT_EQ(decodeText<ScrollPhase>(dumpJson(encode(value))), value) << raw;
    }
    EXPECT_EQ(enumFromRaw<ScrollPhase>("cancelled"), ScrollPhase::cancelled);
    // One letter fewer, one more, a capital and nothing at all: neither prefixes nor other
    // spellings match.
    for (const char *bad : {"canceled", "cancelledd", "Cancelled", ""})
        EXPECT_FALSE(enumFromRaw<ScrollPhase>(bad)) << bad;
    EXPECT_EQ(enumFromRaw<PointerButton>("center"), PointerButton::center);
    EXPECT_FALSE(enumFromRaw<PointerButton>("middle"));
    EXPECT_EQ(enumFromRaw<ButtonPhase>("up"), ButtonPhase::up);
    EXPECT_EQ(enumFromRaw<KeyPhase>("down"), KeyPhase::down);
    EXPECT_FALSE(enumFromRaw<KeyPhase>("UP"));
}

TEST(ModifierMask, BuildsFromMembersAndKeepsUnnamedBits) {
    const ModifierMask all{ModifierMask::command, ModifierMask::option, ModifierMask::control, ModifierMask::shift,
                           ModifierMask::capsLock};
    // The five named members fill the lowest five bits: 1 + 2 + 4 + 8 + 16 = 31.
    EXPECT_EQ(all.rawValue(), 31);
    EXPECT_EQ((ModifierMask{ModifierMask::command, ModifierMask::shift}).rawValue(), 9);
    EXPECT_TRUE(ModifierMask{}.isEmpty());
    // Empty braces alone would pick the default constructor, so the list is spelled out to reach
    // the list constructor.
    EXPECT_EQ(ModifierMask(std::initializer_list<ModifierMask>{}), ModifierMask());

    // 33 is command (1) plus the unnamed bit 32, which must survive writing and reading so that a
    // peer's newer modifiers are not lost.
    const ModifierMask unnamed(std::uint16_t{32 | 1});
    EXPECT_EQ(dumpJson(encode(unnamed)), "33");
    EXPECT_EQ(decodeText<ModifierMask>("33"), unnamed);
    EXPECT_EQ(decodeText<ModifierMask>("65535").rawValue(), 65535);
    // Subtraction clears only the bits given: 33 without 31 leaves 32.
    EXPECT_EQ(unnamed.subtracting(all).rawValue(), 32);
    EXPECT_TRUE(decodeFailure<ModifierMask>("-1"));
}

TEST(ModifierMask, SetOperationsWorkOnTheBits) {
    const ModifierMask cmd = ModifierMask::command, opt = ModifierMask::option, shift = ModifierMask::shift;
    // As numbers a is 1 + 2 = 3 and b is 2 + 8 = 10. The results below are therefore 11 for the
    // union, 2 for the intersection, 9 for the symmetric difference and 1 for a without b.
    const ModifierMask a{cmd, opt}, b{opt, shift};
    EXPECT_EQ(a.unionWith(b), (ModifierMask{cmd, opt, shift}));
    EXPECT_EQ(a.intersection(b), opt);
    EXPECT_EQ(a.symmetricDifference(b), (ModifierMask{cmd, shift}));
    EXPECT_EQ(a.subtracting(b), cmd);
    EXPECT_TRUE(a.contains(cmd));
    // Option is shared but shift is missing from a: contains asks for all the bits, not for an
    // overlap.
    EXPECT_FALSE(a.contains(b));
    EXPECT_TRUE(cmd.isSubset(a));
    EXPECT_FALSE(b.isSubset(a));
    EXPECT_TRUE(cmd.isDisjoint(b));
    EXPECT_FALSE(a.isDisjoint(b));

    // The in-place forms work on one mask, and each step starts from the last result: 3, then 2,
    // 3, 9 and finally 1. The calls after them rely on that final value, so the order matters.
    ModifierMask m = a;
    m.formIntersection(b);
    EXPECT_EQ(m, opt);
    m.formUnion(cmd);
    EXPECT_EQ(m, a);
    m.formSymmetricDifference(b);
    EXPECT_EQ(m, (ModifierMask{cmd, shift}));
    m.subtract(shift);
    EXPECT_EQ(m, cmd);

    // The flag tells whether the mask changed: the first insert adds option, the second finds it
    // already there.
    EXPECT_EQ(m.insert(opt), std::pair(true, opt));
    EXPECT_EQ(m.insert(opt), std::pair(false, opt));
    EXPECT_EQ(m.remove(b), opt);  // only the bits that were set come back
    EXPECT_EQ(m.remove(shift), std::nullopt);
    // update returns the bits of its argument that were already set, here command alone, and then
    // sets them all. With shift there is no overlap, so the result is empty although the bit is
    // added.
    EXPECT_EQ(m.update(a), cmd);
    EXPECT_EQ(m, a);
    EXPECT_EQ(m.update(shift), std::nullopt);
    EXPECT_EQ(m, (ModifierMask{cmd, opt, shift}));
}

}  // namespace
}  // namespace tolvan::protocol

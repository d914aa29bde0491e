#include "core/RemoteKeyboardMapping.h"

#include <gtest/gtest.h>

#include <optional>

namespace tolvan::protocol {
namespace {

namespace Mapping = RemoteKeyboardMapping;

std::optional<std::uint16_t> lookup(const Mapping::Table &table, std::uint16_t key) {
    const auto it = table.find(key);
    if (it == table.end()) return std::nullopt;
    return it->second;
}

TEST(RemoteKeyboardMapping, EachDirectionUndoesTheOther) {
    const auto &toKeyCode = Mapping::hidUsageToKeyCode();
    const auto &toUsage = Mapping::keyCodeToHIDUsage();
    EXPECT_EQ(toKeyCode.size(), 109u);
    EXPECT_EQ(toUsage.size(), 109u);
    for (const auto &[usage, keyCode] : toKeyCode) EXPECT_EQ(lookup(toUsage, keyCode), usage) << usage;
    for (const auto &[keyCode, usage] : toUsage) EXPECT_EQ(lookup(toKeyCode, usage), keyCode) << keyCode;
    EXPECT_EQ(&Mapping::hidUsageToKeyCode(), &toKeyCode);  // built once
}

struct NamedKey {
    const char *name;
    std::uint16_t usage;
    std::uint16_t keyCode;
};

TEST(RemoteKeyboardMapping, NamedKeysSitWhereAnAnsiMacKeyboardHasThem) {
    const NamedKey keys[] = {
        {"A", 4, 0},
        {"Z", 29, 6},
        {"Digit0", 39, 29},
        {"Return", 40, 36},
        {"Grave", 53, 50},
        {"CapsLock", 57, 57},
        {"F1", 58, 122},
        {"Insert", 73, 114},
        {"UpArrow", 82, 126},
        {"KeypadEquals", 103, 81},
        {"F20", 111, 90},
        {"LeftControl", 224, 59},
        {"RightCommand", 231, 54},
    };
    for (const auto &k : keys) {
        EXPECT_EQ(lookup(Mapping::hidUsageToKeyCode(), k.usage), k.keyCode) << k.name;
        EXPECT_EQ(lookup(Mapping::keyCodeToHIDUsage(), k.keyCode), k.usage) << k.name;
    }
}

TEST(RemoteKeyboardMapping, KeysWithoutAnEntryFindNothing) {
    for (const std::uint16_t usage : {0, 3, 50, 70, 72, 100, 102, 112, 223, 232, 65535}) {
        EXPECT_EQ(lookup(Mapping::hidUsageToKeyCode(), usage), std::nullopt) << usage;
    }
    for (const std::uint16_t keyCode : {10, 63, 72, 73, 74, 93, 94, 95, 102, 104, 127}) {
        EXPECT_EQ(lookup(Mapping::keyCodeToHIDUsage(), keyCode), std::nullopt) << keyCode;
    }
}

}  // namespace
}  // namespace tolvan::protocol

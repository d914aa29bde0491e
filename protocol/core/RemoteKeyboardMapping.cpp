#include "core/RemoteKeyboardMapping.h"

#include <array>
#include <utility>

namespace tolvan::protocol::RemoteKeyboardMapping {
namespace {

using Pair = std::pair<std::uint16_t, std::uint16_t>;  // HID usage, Mac key code

constexpr std::array<Pair, 109> kPairs{{
    // Letters A to Z.
    {4, 0},
    {5, 11},
    {6, 8},
    {7, 2},
    {8, 14},
    {9, 3},
    {10, 5},
    {11, 4},
    {12, 34},
    {13, 38},
    {14, 40},
    {15, 37},
    {16, 46},
    {17, 45},
    {18, 31},
    {19, 35},
    {20, 12},
    {21, 15},
    {22, 1},
    {23, 17},
    {24, 32},
    {25, 9},
    {26, 13},
    {27, 7},
    {28, 16},
    {29, 6},
    // Digits 1 to 9 and 0 of the main row.
    {30, 18},
    {31, 19},
    {32, 20},
    {33, 21},
    {34, 23},
    {35, 22},
    {36, 26},
    {37, 28},
    {38, 25},
    {39, 29},
    // Return, Escape, Delete, Tab, Space, - = [ ] \ ; ' ` , . / and Caps Lock (50, non-US hash, has no key).
    {40, 36},
    {41, 53},
    {42, 51},
    {43, 48},
    {44, 49},
    {45, 27},
    {46, 24},
    {47, 33},
    {48, 30},
    {49, 42},
    {51, 41},
    {52, 39},
    {53, 50},
    {54, 43},
    {55, 47},
    {56, 44},
    {57, 57},
    // F1 to F12.
    {58, 122},
    {59, 120},
    {60, 99},
    {61, 118},
    {62, 96},
    {63, 97},
    {64, 98},
    {65, 100},
    {66, 101},
    {67, 109},
    {68, 103},
    {69, 111},
    // Insert (the Help key's position), Home, Page Up, Forward Delete, End, Page Down, the arrows.
    {73, 114},
    {74, 115},
    {75, 116},
    {76, 117},
    {77, 119},
    {78, 121},
    {79, 124},
    {80, 123},
    {81, 125},
    {82, 126},
    // Keypad: Clear, / * - + Enter, 1 to 9, 0, decimal point, and (103) equals.
    {83, 71},
    {84, 75},
    {85, 67},
    {86, 78},
    {87, 69},
    {88, 76},
    {89, 83},
    {90, 84},
    {91, 85},
    {92, 86},
    {93, 87},
    {94, 88},
    {95, 89},
    {96, 91},
    {97, 92},
    {98, 82},
    {99, 65},
    {103, 81},
    // F13 to F20.
    {104, 105},
    {105, 107},
    {106, 113},
    {107, 106},
    {108, 64},
    {109, 79},
    {110, 80},
    {111, 90},
    // Left Control, Shift, Option, Command; then the right ones.
    {224, 59},
    {225, 56},
    {226, 58},
    {227, 55},
    {228, 62},
    {229, 60},
    {230, 61},
    {231, 54},
}};

}  // namespace

const Table &hidUsageToKeyCode() {
    // A function-local static is built once; concurrent first callers wait for that build.
    static const Table table = [] {
        Table t;
        t.reserve(kPairs.size());
        for (const auto &[usage, keyCode] : kPairs) t.emplace(usage, keyCode);
        return t;
    }();
    return table;
}

const Table &keyCodeToHIDUsage() {
    static const Table table = [] {
        const Table &forward = hidUsageToKeyCode();
        Table t;
        t.reserve(forward.size());
        for (const auto &[usage, keyCode] : forward) t.emplace(keyCode, usage);
        return t;
    }();
    return table;
}

}  // namespace tolvan::protocol::RemoteKeyboardMapping

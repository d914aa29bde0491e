#include "core/X11KeyCodes.h"

#include <array>
#include <utility>

namespace tolvan::protocol {
namespace {

// Mac virtual key code, Linux input key code (linux/input-event-codes.h).
constexpr std::array<std::pair<std::uint16_t, std::uint16_t>, 113> kKeys{{
    // Letters.
    {0, 30},  {1, 31},  {2, 32},  {3, 33},  {4, 35},  {5, 34},  {6, 44},  {7, 45},  {8, 46},  {9, 47},
    {11, 48}, {12, 16}, {13, 17}, {14, 18}, {15, 19}, {16, 21}, {17, 20}, {31, 24}, {32, 22}, {34, 23},
    {35, 25}, {37, 38}, {38, 36}, {40, 37}, {45, 49}, {46, 50},
    // Digits of the main row.
    {18, 2},  {19, 3},  {20, 4},  {21, 5},  {23, 6},  {22, 7},  {26, 8},  {28, 9},  {25, 10}, {29, 11},
    // Punctuation, Return, Tab, Space, Delete (Backspace), Escape, and the ISO key beside Shift.
    {27, 12}, {24, 13}, {33, 26}, {30, 27}, {41, 39}, {39, 40}, {50, 41}, {42, 43}, {43, 51}, {47, 52},
    {44, 53}, {36, 28}, {48, 15}, {49, 57}, {51, 14}, {53, 1},  {10, 86},
    // Modifiers: Command is Super, Option is Alt.
    {55, 125}, {54, 126}, {56, 42}, {60, 54}, {57, 58}, {58, 56}, {61, 100}, {59, 29}, {62, 97},
    // F1 to F20.
    {122, 59}, {120, 60}, {99, 61},  {118, 62}, {96, 63},  {97, 64},  {98, 65},  {100, 66}, {101, 67}, {109, 68},
    {103, 87}, {111, 88}, {105, 183}, {107, 184}, {113, 185}, {106, 186}, {64, 187}, {79, 188}, {80, 189}, {90, 190},
    // Help (Insert's position), Home, Page Up, Forward Delete, End, Page Down, arrows.
    {114, 110}, {115, 102}, {116, 104}, {117, 111}, {119, 107}, {121, 109}, {123, 105}, {124, 106}, {125, 108},
    {126, 103},
    // Keypad: Clear sits where Num Lock is.
    {71, 69}, {81, 117}, {75, 98}, {67, 55}, {78, 74}, {69, 78}, {76, 96}, {65, 83}, {82, 82}, {83, 79},
    {84, 80}, {85, 81}, {86, 75}, {87, 76}, {88, 77}, {89, 71}, {91, 72}, {92, 73},
    // Volume.
    {72, 115}, {73, 114}, {74, 113},
}};

constexpr std::uint16_t kEvdevOffset = 8;

}  // namespace

std::optional<std::uint8_t> x11KeyCode(std::uint16_t macKeyCode) {
    for (const auto &[mac, kernel] : kKeys) {
        if (mac == macKeyCode) return static_cast<std::uint8_t>(kernel + kEvdevOffset);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> macKeyCode(std::uint32_t x11KeyCode) {
    for (const auto &[mac, kernel] : kKeys) {
        if (std::uint32_t{kernel} + kEvdevOffset == x11KeyCode) return mac;
    }
    return std::nullopt;
}

}  // namespace tolvan::protocol

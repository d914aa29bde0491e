#pragma once
#include <cstdint>
#include <optional>

namespace tolvan::protocol {

// The X keycode at the physical position of an ANSI Mac keyboard's virtual key code, for a
// server with the evdev keycodes (a Linux kernel key code plus 8, as Xorg and Xvfb use them).
// Command is the Super (Windows) key, Option is Alt. Keys with no place on a PC keyboard
// (Function, for one) have none.
std::optional<std::uint8_t> x11KeyCode(std::uint16_t macKeyCode);
// The other way: the Mac virtual key code at the position of an X keycode, if it has one.
std::optional<std::uint16_t> macKeyCode(std::uint32_t x11KeyCode);

// Whether the Mac key code is one of the modifier keys (Command, Shift, Caps Lock, Option,
// Control, on both sides, and Function).
constexpr bool isModifierKeyCode(std::uint16_t macKeyCode) { return macKeyCode >= 54 && macKeyCode <= 63; }

}  // namespace tolvan::protocol

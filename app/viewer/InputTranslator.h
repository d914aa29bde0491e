#pragma once
#include "core/ModifierMask.h"
#include "core/PointerButton.h"
#include "core/PointerTarget.h"
#include "viewer/InputSendChain.h"
#include "viewer/ViewerInputEvent.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>

namespace tolvan::viewer {

// Turns what the user does over the remote picture into the session's input events and
// clipboard requests, and sends them through one InputSendChain.
//
// The pointer is mapped into the picture of the session's active display, shown aspect-fit in
// the view. Keys are reported while the view has the keyboard focus; the translation keeps the
// keys and buttons it reported as down, so that each up matches a down and releaseAllInput()
// lifts all of them when the focus goes. Command-C and Command-V become the copy and paste
// requests. Main thread only.
class InputTranslator {
public:
    struct Settings {
        // Presses of one button closer in time and place than this count as one multiple click.
        std::chrono::milliseconds doubleClickInterval{400};
        double clickDistance = 10;  // view units, along x plus along y
    };

    InputTranslator(std::shared_ptr<ViewerInputSession> session, Settings settings);
    // Releases what is held.
    ~InputTranslator();
    InputTranslator(const InputTranslator &) = delete;
    InputTranslator &operator=(const InputTranslator &) = delete;

    void setViewSize(double width, double height);
    // The Caps Lock state as the keyboard has it now; later presses toggle it.
    void seedCapsLock(bool on) { m_capsLock = on; }

    void focusIn() { m_focused = true; }
    // Keyboard focus lost, or the window deactivated: releases what is held.
    void focusOut();
    // Key-ups for every held key (no modifiers), then button-ups for every held button (click
    // count 1, no target). Also when the view leaves its window.
    void releaseAllInput();

    void handle(const KeyPress &event);
    void handle(const KeyRelease &event);
    void handle(const PointerMotion &event);
    void handle(const ButtonPress &event);
    void handle(const ButtonRelease &event);
    void handle(const Wheel &event);

    // The point of the active display under `at` (0…1 each way from the top left), or none
    // without a display or a view size, or outside the picture unless `allowOutside`.
    std::optional<protocol::PointerTarget> pointerTarget(ViewPoint at, bool allowOutside) const;

private:
    protocol::ModifierMask flags() const;
    void keyDown(std::uint16_t keyCode, bool repeat);
    void keyUp(std::uint16_t keyCode);
    void flagsChanged(std::uint16_t keyCode);
    void enqueue(ViewerCommand command) { m_chain.enqueue(std::move(command)); }

    std::shared_ptr<ViewerInputSession> m_session;
    Settings m_settings;
    InputSendChain m_chain;
    double m_width = 0;
    double m_height = 0;
    bool m_focused = false;
    bool m_capsLock = false;

    // Reported to the host as down: HID usages and buttons.
    std::set<std::uint16_t> m_keys;
    std::set<protocol::PointerButton> m_buttons;
    // The keys pressed and not yet released here (Mac key codes): the modifier flags come from it.
    std::set<std::uint16_t> m_pressed;
    // The click count of each held button's press, and the last press for counting.
    std::map<protocol::PointerButton, std::uint8_t> m_clickCounts;
    struct LastPress {
        protocol::PointerButton button;
        ViewPoint at;
        std::chrono::milliseconds time;
        std::uint8_t count;
    };
    std::optional<LastPress> m_lastPress;
};

}  // namespace tolvan::viewer

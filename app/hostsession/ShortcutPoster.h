#pragma once

namespace tolvan::hostsession {

// Presses the paste shortcut in the focused application: Shift+Insert, which pastes in terminals
// and in the toolkits' text fields alike (Control-V is a literal key in a terminal). Shift down,
// Insert down and up, Shift up, as key events of their own, with no other modifier held for
// them whatever remote input holds. Main thread only.
class ShortcutPoster {
public:
    virtual ~ShortcutPoster() = default;
    // False when the events could not be posted (the display takes no synthetic input).
    virtual bool pressPaste() = 0;
};

}  // namespace tolvan::hostsession

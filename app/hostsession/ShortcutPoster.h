#pragma once

namespace tolvan::hostsession {

// Presses the platform's copy or paste shortcut (Control-C, Control-V) in the focused
// application: the modifier down, the letter down and up, the modifier up, as key events of
// their own, apart from the keys that remote input holds. Main thread only.
class ShortcutPoster {
public:
    enum class Shortcut { copy, paste };

    virtual ~ShortcutPoster() = default;
    // False when the events could not be posted (the display takes no synthetic input).
    virtual bool post(Shortcut shortcut) = 0;
};

}  // namespace tolvan::hostsession

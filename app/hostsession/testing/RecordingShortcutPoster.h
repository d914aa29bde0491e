#pragma once
#include "hostsession/ShortcutPoster.h"

#include <functional>

namespace tolvan::hostsession {

// Counts the pastes pressed; `onPaste` plays the focused application's part.
class RecordingShortcutPoster final : public ShortcutPoster {
public:
    int pastes = 0;
    bool refuses = false;  // nothing can be posted
    std::function<void()> onPaste;

    bool pressPaste() override {
        if (refuses) return false;
        ++pastes;
        if (onPaste) onPaste();
        return true;
    }
};

}  // namespace tolvan::hostsession

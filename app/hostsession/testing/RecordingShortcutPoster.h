#pragma once
#include "hostsession/ShortcutPoster.h"

#include <functional>
#include <vector>

namespace tolvan::hostsession {

// Records the shortcuts posted; `onPost` plays the focused application's part.
class RecordingShortcutPoster final : public ShortcutPoster {
public:
    std::vector<Shortcut> posted;
    bool refuses = false;  // nothing can be posted
    std::function<void(Shortcut)> onPost;

    bool post(Shortcut shortcut) override {
        if (refuses) return false;
        posted.push_back(shortcut);
        if (onPost) onPost(shortcut);
        return true;
    }
};

}  // namespace tolvan::hostsession

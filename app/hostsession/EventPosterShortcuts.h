#pragma once
#include "hostsession/ShortcutPoster.h"
#include "input/EventPoster.h"

namespace tolvan::hostsession {

// The paste shortcut as key events of the desktop's event poster: Shift and Insert by their
// physical keys. Main thread only.
class EventPosterShortcuts final : public ShortcutPoster {
public:
    // `poster` must outlive this.
    explicit EventPosterShortcuts(input::EventPoster &poster) : m_poster(poster) {}

    bool pressPaste() override;

private:
    input::EventPoster &m_poster;
};

}  // namespace tolvan::hostsession

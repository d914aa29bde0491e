#pragma once
#include "hostsession/ShortcutPoster.h"
#include "input/EventPoster.h"

namespace tolvan::hostsession {

// The copy and paste shortcuts as key events of the desktop's event poster: Control by its
// physical key, then C or V. Main thread only.
class EventPosterShortcuts final : public ShortcutPoster {
public:
    // `poster` must outlive this.
    explicit EventPosterShortcuts(input::EventPoster &poster) : m_poster(poster) {}

    bool post(Shortcut shortcut) override;

private:
    input::EventPoster &m_poster;
};

}  // namespace tolvan::hostsession

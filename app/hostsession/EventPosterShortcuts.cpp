#include "hostsession/EventPosterShortcuts.h"

#include <cstdint>

namespace tolvan::hostsession {
namespace {

// Key codes of the keys by their place on an ANSI keyboard, as the event poster takes them.
constexpr std::uint16_t kControlKey = 59;
constexpr std::uint16_t kCKey = 8;
constexpr std::uint16_t kVKey = 9;

}  // namespace

bool EventPosterShortcuts::post(Shortcut shortcut) {
    if (!m_poster.canPost()) return false;
    using input::KeyFlag::control;
    const std::uint16_t letter = shortcut == Shortcut::copy ? kCKey : kVKey;
    m_poster.postKey(kControlKey, true, control, false);
    m_poster.postKey(letter, true, control, false);
    m_poster.postKey(letter, false, control, false);
    m_poster.postKey(kControlKey, false, 0, false);
    return true;
}

}  // namespace tolvan::hostsession

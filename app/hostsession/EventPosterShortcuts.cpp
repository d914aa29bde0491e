#include "hostsession/EventPosterShortcuts.h"

#include <cstdint>

namespace tolvan::hostsession {
namespace {

// Key codes of the keys by their place on an ANSI keyboard, as the event poster takes them:
// Insert is where that keyboard has Help.
constexpr std::uint16_t kShiftKey = 56;
constexpr std::uint16_t kInsertKey = 114;

}  // namespace

bool EventPosterShortcuts::pressPaste() {
    if (!m_poster.canPost()) return false;
    using input::KeyFlag::shift;
    m_poster.postKey(kShiftKey, true, shift, false);
    m_poster.postKey(kInsertKey, true, shift, false);
    m_poster.postKey(kInsertKey, false, shift, false);
    m_poster.postKey(kShiftKey, false, 0, false);
    return true;
}

}  // namespace tolvan::hostsession

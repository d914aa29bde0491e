/*
 * Gives each error case its fixed text as a string literal, so the returned pointer stays valid
 * beyond the exception's life.
 */
#include "hostsession/ScreenPublicationError.h"

namespace tolvan::hostsession {

const char *ScreenPublicationError::what() const noexcept {
    switch (m_case) {
        case Case::noDisplay:
            return "No display is available for capture";
        case Case::superseded:
            return "The session changed while its screen was being shared.";
    }
    return "";
}

}  // namespace tolvan::hostsession

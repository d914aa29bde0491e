#include "capture/ScreenCaptureError.h"

namespace tolvan::capture {
namespace {

const char *textOf(ScreenCaptureError::Case c) {
    using Case = ScreenCaptureError::Case;
    switch (c) {
    case Case::serverUnavailable: return "The screen could not be reached.";
    case Case::displayUnavailable: return "The selected display is no longer available.";
    case Case::unsupported: return "This screen cannot be captured.";
    }
    return "";
}

}  // namespace

ScreenCaptureError::ScreenCaptureError(Case c) : m_case(c), m_text(textOf(c)) {}

}  // namespace tolvan::capture

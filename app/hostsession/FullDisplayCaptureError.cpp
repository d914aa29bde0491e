#include "hostsession/FullDisplayCaptureError.h"

namespace tolvan::hostsession {
namespace {

const char *textOf(FullDisplayCaptureError::Case c) {
    using Case = FullDisplayCaptureError::Case;
    switch (c) {
    case Case::displayUnavailable: return "The selected display is no longer available.";
    case Case::bufferCapturerUnavailable: return "The video capture pipeline could not start.";
    case Case::firstFrameTimedOut: return "The screen capture service did not produce a frame.";
    }
    return "";
}

}  // namespace

FullDisplayCaptureError::FullDisplayCaptureError(Case c) : m_case(c), m_text(textOf(c)) {}

}  // namespace tolvan::hostsession

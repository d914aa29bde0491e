/*
 * Stores a codec failure's case and detail, and maps the case to its fixed text; what() leaves the
 * detail out.
 */
#include "video/VideoCodecError.h"

namespace tolvan::video {

VideoCodecError::VideoCodecError(Case c, std::string detail) : m_case(c), m_detail(std::move(detail)) {}

const char *VideoCodecError::textOf(Case c) {
    switch (c) {
        case Case::invalidSettings:
            return "The video encoder settings are not valid.";
        case Case::encoderFailed:
            return "The video encoder failed.";
        case Case::decoderFailed:
            return "The video decoder could not start.";
        case Case::corruptFrame:
            return "A video frame could not be decoded.";
    }
    // Reached only by a value outside the enumerators.
    return "The video codec failed.";
}

}  // namespace tolvan::video

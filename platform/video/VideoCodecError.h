#pragma once
#include <exception>
#include <string>

namespace tolvan::video {

// A failure of a video encoder or decoder, with the fixed text a user is shown.
class VideoCodecError : public std::exception {
public:
    enum class Case {
        invalidSettings,  // a setting out of its range
        encoderFailed,    // the codec library could not set up or run the encoder
        decoderFailed,    // the codec library could not set up the decoder
        corruptFrame,     // the data is not a frame this decoder can decode
    };

    explicit VideoCodecError(Case c, std::string detail = {});

    Case errorCase() const { return m_case; }
    const std::string &detail() const { return m_detail; }
    const char *userText() const { return textOf(m_case); }
    const char *what() const noexcept override { return textOf(m_case); }

    static const char *textOf(Case c);

private:
    Case m_case;
    std::string m_detail;
};

}  // namespace tolvan::video

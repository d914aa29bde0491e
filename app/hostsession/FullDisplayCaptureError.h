#pragma once
#include <exception>
#include <string>

namespace tolvan::hostsession {

// Why a full-display capture could not start, with the text a user sees.
class FullDisplayCaptureError : public std::exception {
public:
    enum class Case { displayUnavailable, bufferCapturerUnavailable, firstFrameTimedOut };

    explicit FullDisplayCaptureError(Case c);

    Case errorCase() const { return m_case; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    std::string m_text;
};

}  // namespace tolvan::hostsession

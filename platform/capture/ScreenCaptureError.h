#pragma once
#include <exception>
#include <string>

namespace tolvan::capture {

// Why the displays cannot be listed or a capture cannot start, with the text a user sees.
class ScreenCaptureError : public std::exception {
public:
    enum class Case {
        serverUnavailable,    // no connection to the X server
        displayUnavailable,   // no such display (any more)
        unsupported,          // the server lacks an extension or pixel format the capture needs
    };

    explicit ScreenCaptureError(Case c);

    Case errorCase() const { return m_case; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    std::string m_text;
};

}  // namespace tolvan::capture

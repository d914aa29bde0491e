#pragma once
#include <exception>

namespace tolvan::hostsession {

// Why the displays could not be listed or the screen not be published, with the text a user sees.
class ScreenPublicationError : public std::exception {
public:
    enum class Case {
        noDisplay,   // no display can be captured
        superseded,  // the session or its room changed while the screen was being published
    };

    explicit ScreenPublicationError(Case c) : m_case(c) {}

    Case errorCase() const { return m_case; }
    const char *what() const noexcept override;

private:
    Case m_case;
};

}  // namespace tolvan::hostsession

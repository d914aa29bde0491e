#pragma once
#include <exception>

namespace tolvan::controller {

// The controller session's own failures, with the text a user is shown.
class RemoteSessionError : public std::exception {
public:
    enum class Case {
        attemptTimedOut,    // a connection attempt saw no screen within its time limit
        attemptCancelled,   // a connection attempt stopped although the connection is still wanted
        noSession,          // a message for the host without a granted session
        tunnelCannotSend,   // the open direct tunnel has no multiplexer to carry a message
    };

    explicit RemoteSessionError(Case c) : m_case(c) {}

    Case errorCase() const { return m_case; }
    const char *userText() const { return textOf(m_case); }
    const char *what() const noexcept override { return textOf(m_case); }

    static const char *textOf(Case c);

private:
    Case m_case;
};

}  // namespace tolvan::controller

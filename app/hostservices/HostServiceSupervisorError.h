#pragma once
#include <exception>
#include <string>

namespace tolvan::hostservices {

// A failure of the host services supervisor or of its agent, with the text the user sees.
class HostServiceSupervisorError : public std::exception {
public:
    enum class Case { service, missingAgent, randomUnavailable, responseTimeout, agentExited, invalidResponse };

    explicit HostServiceSupervisorError(Case c);
    // The agent's own error reply; its message is the text, unchanged.
    static HostServiceSupervisorError service(std::string message);

    Case errorCase() const { return m_case; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    HostServiceSupervisorError(Case c, std::string text) : m_case(c), m_text(std::move(text)) {}
    Case m_case;
    std::string m_text;
};

}  // namespace tolvan::hostservices

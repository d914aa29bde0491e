#pragma once
#include <stdexcept>
#include <string>

namespace tolvan::agent {

// The agent's own failures, with the texts the application shows. Platform failures (files,
// processes) travel as std::system_error and JSON failures as protocol::DecodingError.
class HostServiceFailure : public std::runtime_error {
public:
    enum class Case { missing, unavailable, invalidRoute };

    // A configuration variable that is absent or empty, or a server executable that is not executable.
    static HostServiceFailure missing(const std::string &name);
    // A server that did not come up, or a port that another process already answers on.
    static HostServiceFailure unavailable(const std::string &name);
    static HostServiceFailure invalidRoute();

    Case kind() const { return m_case; }
    std::string userText() const { return what(); }

private:
    HostServiceFailure(Case c, const std::string &text) : std::runtime_error(text), m_case(c) {}
    Case m_case;
};

}  // namespace tolvan::agent

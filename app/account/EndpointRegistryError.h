#pragma once
#include <exception>
#include <string>

namespace tolvan::account {

// The failures of the host directory and of the route set-up that publishes to it, with their
// user-facing texts.
class EndpointRegistryError : public std::exception {
public:
    enum class Case { invalidEndpoint, hostNotRegistered, hostOffline, invalidResponse };

    explicit EndpointRegistryError(Case c);

    Case errorCase() const { return m_case; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    Case m_case;
    std::string m_text;
};

}  // namespace tolvan::account

#pragma once
#include <cstdint>
#include <exception>
#include <string>

namespace tolvan::protocol {

// The failures of ControlPlaneClient, with their user-facing texts. `rejected` carries the
// service's status and its reason exactly as it came, because callers compare both with fixed
// values.
class ControlPlaneClientError : public std::exception {
public:
    enum class Case { rejected, invalidConfiguration, invalidResponse };

    static ControlPlaneClientError rejected(std::int64_t statusCode, std::string reason);
    static ControlPlaneClientError invalidConfiguration();
    static ControlPlaneClientError invalidResponse();

    Case errorCase() const { return m_case; }
    std::int64_t statusCode() const { return m_statusCode; }  // rejected only
    const std::string &reason() const { return m_text; }      // rejected only
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    ControlPlaneClientError(Case c, std::int64_t statusCode, std::string text)
        : m_case(c), m_statusCode(statusCode), m_text(std::move(text)) {}
    Case m_case;
    std::int64_t m_statusCode;
    std::string m_text;
};

}  // namespace tolvan::protocol

#pragma once
#include <exception>
#include <string>

namespace tolvan::account {

// The failures that RemoteAccountInventory raises itself, with their user-facing texts.
// `rejected` carries the account service's reason verbatim (it may be empty).
class RemoteAccountInventoryError : public std::exception {
public:
    enum class Case { rejected, signedOut, invalidResponse };

    static RemoteAccountInventoryError rejected(std::string message);
    static RemoteAccountInventoryError signedOut();
    static RemoteAccountInventoryError invalidResponse();

    Case errorCase() const { return m_case; }
    const std::string &userText() const { return m_text; }
    const char *what() const noexcept override { return m_text.c_str(); }

private:
    RemoteAccountInventoryError(Case c, std::string text) : m_case(c), m_text(std::move(text)) {}
    Case m_case;
    std::string m_text;
};

}  // namespace tolvan::account

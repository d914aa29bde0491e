#pragma once
#include <stdexcept>

namespace tolvan::webauth {

// Codes of a failed web authorisation; callers branch on canceledLogin.
namespace code {
inline constexpr int canceledLogin = 1;        // the user closed the authorisation
inline constexpr int superseded = 2;           // a newer session took over the callback
}  // namespace code

// Why a web-authorisation session ended without a callback URL.
class WebAuthError : public std::runtime_error {
public:
    explicit WebAuthError(int code);
    int code() const { return m_code; }

private:
    int m_code;
};

}  // namespace tolvan::webauth

#pragma once
#include <exception>

namespace tolvan::account {

// The user cancelled on Apple's authorisation page.
class AppleWebSignInCancellation : public std::exception {
public:
    const char *what() const noexcept override { return "The Apple sign in was cancelled."; }
};

}  // namespace tolvan::account

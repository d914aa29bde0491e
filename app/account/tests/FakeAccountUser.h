#pragma once
#include "account/AccountUser.h"

namespace tolvan::account {

// A signed-in user with a fixed token that counts how often the token was asked for.
class FakeAccountUser final : public AccountUser {
public:
    std::optional<std::string> userID = "user-1";
    std::string token = "id-token-1";
    int tokenCalls = 0;

    std::optional<std::string> currentUserID() const override { return userID; }
    QCoro::Task<std::string> idToken(std::stop_token) override {
        ++tokenCalls;
        co_return std::string(token);
    }
};

}  // namespace tolvan::account

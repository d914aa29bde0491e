#pragma once
#include <QCoro/QCoroTask>

#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::account {

// What the account-service clients need of the identity client: who is signed in and that
// user's ID token. Main thread only.
class AccountUser {
public:
    virtual ~AccountUser() = default;
    // The signed-in user's id, or none.
    virtual std::optional<std::string> currentUserID() const = 0;
    // The signed-in user's ID token without forcing a refresh: the cached one while it is valid.
    // Fails with the identity client's error; throws async::Cancelled when `stop` stops.
    virtual QCoro::Task<std::string> idToken(std::stop_token stop) = 0;
};

}  // namespace tolvan::account

#pragma once
#include "account/AccountUser.h"
#include "identity/IdentityClient.h"

namespace tolvan::account {

// The account-service clients' view of the identity client: its current user and that user's
// cached ID token. `identity` must outlive it.
class IdentityAccountUser final : public AccountUser {
public:
    explicit IdentityAccountUser(identity::IdentityClient &identity) : m_identity(&identity) {}

    std::optional<std::string> currentUserID() const override {
        const auto user = m_identity->currentUser();
        if (!user) return std::nullopt;
        return user->uid.toStdString();
    }
    QCoro::Task<std::string> idToken(std::stop_token stop) override {
        const auto token = co_await m_identity->idToken(stop, false);
        co_return token.toStdString();
    }

private:
    identity::IdentityClient *m_identity;
};

}  // namespace tolvan::account

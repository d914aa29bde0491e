#pragma once
#include "AccountTokenVerifier.h"
#include "IdentityKeySource.h"
#include "ServiceClock.h"

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvan::controlplane {

// Turns the "X-Account-Token" header into the account it speaks for, fetching the identity
// service's keys when a token names one not yet known. Verified tokens are remembered until they
// expire, so the host's frequent status poll costs one signature check per token. Main thread only.
class AccountAuthenticator {
public:
    struct Outcome {
        std::optional<AccountIdentity> account;  // set on success
        int status = 0;                          // otherwise the refusal
        std::string reason;
    };
    using Done = std::function<void(Outcome)>;

    // All three must outlive the authenticator.
    AccountAuthenticator(IdentityKeySource &keys, const AccountTokenVerifier &verifier, const ServiceClock &clock)
        : m_keys(keys), m_verifier(verifier), m_clock(clock) {}

    // Calls `done` exactly once, now or after a key fetch.
    void authenticate(const std::optional<std::string> &token, Done done);

private:
    Outcome check(const std::string &token, const IdentityKeySet *keys);

    struct Verified {
        AccountIdentity account;
        std::int64_t expiresAt;
    };
    IdentityKeySource &m_keys;
    const AccountTokenVerifier &m_verifier;
    const ServiceClock &m_clock;
    std::unordered_map<std::string, Verified> m_verified;
};

}  // namespace tolvan::controlplane

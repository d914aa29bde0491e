#pragma once
#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <optional>
#include <stop_token>

namespace tolvan::identity {

struct IdentityUser {
    QString uid;
    std::optional<QString> email;
    bool emailVerified = false;
    QStringList providerIds;  // "password", "apple.com", ...
    friend bool operator==(const IdentityUser &, const IdentityUser &) = default;
};

// Where a verification link leads once it was followed; the link opens in a browser.
struct ActionCodeSettings {
    QString continueUrl;
    bool handleCodeInApp = false;
};

// A credential of an identity provider: an ID token of the provider and the raw nonce it was
// requested with, and the name the provider reported on a first sign-in.
struct ProviderCredential {
    QString providerId;  // "apple.com", or "password" with email and password
    QString idToken;
    QString rawNonce;
    QString email;
    QString password;
    std::optional<QString> givenName;
    std::optional<QString> familyName;
};

// The client of the identity service. It keeps the signed-in user across restarts. Failures are
// IdentityError with the service's numeric code (a transport failure is code::networkError);
// a stopped token throws async::Cancelled. When the service no longer accepts the user's session
// (its refresh is refused), the client signs out by itself. Main thread only.
class IdentityClient {
public:
    virtual ~IdentityClient() = default;

    virtual std::optional<IdentityUser> currentUser() const = 0;
    // On success the new user is the current user.
    virtual QCoro::Task<IdentityUser> createUser(std::stop_token stop, QString email, QString password) = 0;
    virtual QCoro::Task<IdentityUser> signIn(std::stop_token stop, QString email, QString password) = 0;
    virtual QCoro::Task<IdentityUser> signIn(std::stop_token stop, ProviderCredential credential) = 0;
    // Proves again that the current user is present; the current user must be the one signed in.
    virtual QCoro::Task<> reauthenticate(std::stop_token stop, ProviderCredential credential) = 0;
    virtual void signOut() = 0;
    // Brings the current user's facts (verified flag, e-mail) up to date and returns them.
    virtual QCoro::Task<IdentityUser> reloadUser(std::stop_token stop) = 0;
    virtual QCoro::Task<> sendEmailVerification(std::stop_token stop, ActionCodeSettings settings) = 0;
    // The current user's ID token: the cached one while valid, else a new one; a new one always
    // when `forceRefresh`.
    virtual QCoro::Task<QString> idToken(std::stop_token stop, bool forceRefresh) = 0;
    // Revokes the current user's Apple tokens with the one-time authorisation code of a recent
    // Apple authorisation, and the redirect URI that authorisation was requested with.
    virtual QCoro::Task<> revokeAppleToken(std::stop_token stop, QString authorizationCode, QString redirectUri) = 0;
    // Deletes the current user at the service, then signs out.
    virtual QCoro::Task<> deleteUser(std::stop_token stop) = 0;
};

}  // namespace tolvan::identity

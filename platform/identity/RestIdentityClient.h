#pragma once
#include "identity/IdentityClient.h"

#include <QByteArray>

#include <chrono>
#include <functional>

namespace tolvan::async {
class Clock;
}
namespace tolvan::http {
class HttpClient;
}
namespace tolvan::keychain {
class Keychain;
}

namespace tolvan::identity {

struct IdentityEndpoints {
    QString accountsUrl;    // base of "accounts:signUp" and the other account calls (the API's v1)
    QString accountsV2Url;  // base of "accounts:revokeToken" (the API's v2)
    QString tokenUrl;       // the token refresh
    QString apiKey;         // the project's API key, sent with every call
};

// IdentityClient over the identity service's REST API. Every call carries the API key (header
// "X-Goog-Api-Key"). The signed-in user and its refresh token are kept in the keychain (service
// "com.dovrel.tolvanremote.identity"), never in a plain file, and read back when the client is
// made; ID tokens are cached in memory until five minutes before they run out. A call that the
// service refuses for its ID token (expired or invalid) drops the cached token, refreshes once
// and is sent once more. Main thread only.
class RestIdentityClient final : public IdentityClient {
public:
    // `http`, `keychain` and `clock` must outlive the client.
    RestIdentityClient(http::HttpClient &http, keychain::Keychain &keychain, async::Clock &clock,
                       IdentityEndpoints endpoints);

    std::optional<IdentityUser> currentUser() const override { return m_user; }
    QCoro::Task<IdentityUser> createUser(std::stop_token stop, QString email, QString password) override;
    QCoro::Task<IdentityUser> signIn(std::stop_token stop, QString email, QString password) override;
    QCoro::Task<IdentityUser> signIn(std::stop_token stop, ProviderCredential credential) override;
    QCoro::Task<> reauthenticate(std::stop_token stop, ProviderCredential credential) override;
    void signOut() override;
    QCoro::Task<IdentityUser> reloadUser(std::stop_token stop) override;
    QCoro::Task<> sendEmailVerification(std::stop_token stop, ActionCodeSettings settings) override;
    QCoro::Task<QString> idToken(std::stop_token stop, bool forceRefresh) override;
    QCoro::Task<> revokeAppleToken(std::stop_token stop, QString authorizationCode, QString redirectUri) override;
    QCoro::Task<> deleteUser(std::stop_token stop) override;

private:
    struct Session {
        QString idToken;
        std::chrono::system_clock::time_point expiresAt;
        QString refreshToken;
    };
    using BodyOfToken = std::function<QByteArray(const QString &idToken)>;

    // POSTs a JSON body (or a form) and yields the JSON answer; failures as IdentityError.
    QCoro::Task<QByteArray> call(std::stop_token stop, QString url, QByteArray body, QByteArray contentType);
    // A call with the current user's ID token in its body, by the refresh rule above.
    QCoro::Task<QByteArray> callWithToken(std::stop_token stop, QString url, BodyOfToken body);
    QCoro::Task<IdentityUser> signInWith(std::stop_token stop, QByteArray call, QByteArray body);
    IdentityUser userOf(const QByteArray &lookupAnswer) const;
    void adopt(IdentityUser user, Session session);
    void persist();
    void restore();

    http::HttpClient &m_http;
    keychain::Keychain &m_keychain;
    async::Clock &m_clock;
    IdentityEndpoints m_endpoints;
    std::optional<IdentityUser> m_user;
    std::optional<Session> m_session;
};

}  // namespace tolvan::identity

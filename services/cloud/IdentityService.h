#pragma once
#include "AppleAuthorization.h"
#include "Outbox.h"
#include "TokenSigner.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <deque>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tolvan::httpd {
class HttpRoutes;
}

namespace tolvan::cloud {

struct IdentitySettings {
    QString issuer;    // "iss" of every ID token
    QString audience;  // "aud" of every ID token: the identity project's id
    // The Apple authorisation stand-in whose ID tokens sign users in with "apple.com".
    AppleSettings apple{QStringLiteral("https://appleid.tolvan-cloud.local"),
                        QStringLiteral("com.dovrel.tolvanremote.signin")};
};

// The identity half of the cloud: e-mail and password accounts, RS256 ID tokens with refresh
// tokens, e-mail verification through the outbox, rate limiting of failed sign-ins, and the
// public keys for verifiers, and sign-in with ID tokens of its Apple authorisation stand-in
// (accounts of the provider "apple.com", linked by the Apple user id). Its REST paths live below "/identity/v1"; failures are answered the
// way the real identity service answers them: {"error":{"code":400,"message":"EMAIL_EXISTS",...}}.
// State is kept in "<dataDir>/identity/accounts.json" (owner-only); the public keys are served as a
// JSON Web Key Set at "/identity/v1/jwks.json" and written to "<dataDir>/identity/jwks.json".
// Main thread only.
class IdentityService {
public:
    // Throws std::runtime_error when the data folder cannot be used.
    IdentityService(const QString &dataDir, IdentitySettings settings);

    // `publicBaseUrl` is the cloud's own https://host:port, used in the links it mails.
    void addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl);

    struct Reply {
        int status = 200;
        nlohmann::json body;
    };

private:
    struct User {
        std::string localId;
        std::string email;
        std::string passwordHash;  // empty for a user without a password
        bool emailVerified = false;
        bool disabled = false;
        qint64 createdAt = 0;   // seconds
        qint64 validSince = 0;  // ID tokens issued before this are refused
        std::string appleSubject;  // the Apple user id of a user of "apple.com"
    };
    struct Session {  // one refresh token, stored by its SHA-256
        std::string localId;
        qint64 authTime = 0;
    };
    struct ActionCode {
        std::string localId;
        std::string email;
        std::string continueUrl;
        qint64 expiresAt = 0;
    };

    Reply signUp(const nlohmann::json &body);
    Reply signInWithPassword(const nlohmann::json &body);
    Reply signInWithIdp(const nlohmann::json &body);
    Reply sendOobCode(const nlohmann::json &body);
    Reply lookup(const nlohmann::json &body);
    Reply deleteAccount(const nlohmann::json &body);
    Reply revokeToken(const nlohmann::json &body);
    Reply refresh(const QByteArray &body, const QByteArray &contentType);
    // The page a verification link opens: applies the code, then sends the browser on.
    std::pair<int, QByteArray> applyActionCode(const QUrlQuery &query, QByteArray &location);

    // A new session for `user`: tokens and the answer members every sign-in shares.
    nlohmann::json startSession(const User &user, qint64 authTime);
    QByteArray idToken(const User &user, qint64 authTime) const;
    // The user an ID token names, or the error name to answer with.
    std::variant<User *, const char *> userOfToken(const nlohmann::json &body);
    bool rateLimited(const std::string &email);
    void recordFailure(const std::string &email);

    User *userById(const std::string &localId);
    User *userByEmail(const std::string &email);
    void load();
    void save() const;

    QString m_dataDir;
    IdentitySettings m_settings;
    TokenSigner m_signer;
    Outbox m_outbox;
    QString m_publicBaseUrl;
    std::vector<User> m_users;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, ActionCode> m_actionCodes;
    std::map<std::string, std::deque<qint64>> m_failures;  // recent failed sign-ins by e-mail
    AppleAuthorization m_apple;
};

}  // namespace tolvan::cloud

#pragma once
#include "AppleAuthorization.h"
#include "Outbox.h"
#include "PasswordWork.h"
#include "RateBuckets.h"
#include "TokenSigner.h"

#include "httpd/FailureThrottle.h"
#include "httpd/HttpRequest.h"
#include "httpd/HttpResponse.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace tolvan::async {
class Clock;
}
namespace tolvan::httpd {
class HttpRoutes;
}

namespace tolvan::cloud {

struct IdentitySettings {
    QString issuer;    // "iss" of every ID token
    QString audience;  // "aud" of every ID token: the identity project's id
    QString apiKey{};  // the project's API key, which every call of the API must carry
    // The Apple authorisation stand-in whose ID tokens sign users in with "apple.com".
    AppleSettings apple{QStringLiteral("https://appleid.tolvan-cloud.local"),
                        QStringLiteral("com.dovrel.tolvanremote.signin")};
    // Proxies in front of the cloud whose "X-Forwarded-For" names the client (see
    // httpd::HttpRequest::sourceAddress); none when clients reach it directly.
    std::vector<std::string> trustedProxies{};
    // Whether "GET /identity/outbox" lists the mail sent, for tests and local runs, to peers on
    // loopback that came through no proxy. Off, it does not exist.
    bool serveOutbox = false;
    // New accounts (password or Apple) that one client's address may make: as the service, a
    // hundred an hour.
    RateBuckets::Rate newAccountsPerAddress{100, std::chrono::milliseconds(36'000)};
    // Refresh sessions one user holds at once: a sign-in past it ends the one unused longest, so
    // that signing in again and again grows nothing.
    std::size_t sessionsPerUser = 100;
    // Verification mails one account may ask for: ten an hour.
    RateBuckets::Rate verificationMailsPerUser{10, std::chrono::milliseconds(360'000)};
};

// The identity half of the cloud: e-mail and password accounts, RS256 ID tokens with refresh
// tokens, e-mail verification through the outbox, sign-in with ID tokens of its Apple
// authorisation stand-in (accounts of the provider "apple.com", linked by the Apple user id), and
// the public keys for verifiers. It answers its REST paths below "/identity/" (the API's v1 and
// v2, its token refresh) the way the real identity service answers them: every call needs the API
// key (query "key" or header "X-Goog-Api-Key"), JSON bodies need a JSON content type, unknown
// paths get a JSON 404, and failures are {"error":{"code":400,"message":"EMAIL_EXISTS",...}}.
// Password hashes are made and checked on worker threads (PasswordWork), so that cheap requests
// keep being answered during a burst of sign-ins, each client's address holding a fair share of
// the hashes waiting; an unknown address costs a sign-in the same hash as a known one. Failed
// sign-ins lock an address briefly, and a client's address for longer; over all of them they only
// slow sign-ins down (httpd::FailureThrottle, which bounds what it keeps). A client's address makes
// a bounded number of new accounts an hour, refused past it as the service refuses them. Refresh sessions end 30
// days after their last use. State is kept in "<dataDir>/identity/accounts.json" (owner-only); the public keys are
// served as a JSON Web Key Set at "/identity/v1/jwks.json" and written to
// "<dataDir>/identity/jwks.json". Main thread only.
class IdentityService {
public:
    using Respond = std::function<void(httpd::HttpResponse)>;

    // Throws std::runtime_error when the data folder cannot be used. `clock` must outlive it.
    IdentityService(const QString &dataDir, IdentitySettings settings, async::Clock &clock);
    ~IdentityService();

    // `publicBaseUrl` is the cloud's own https://host:port, used in the links it mails. The
    // routes are the Apple stand-in's pages and the landing page of a followed link.
    void addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl);
    // Whether `request` is one for handle(): its path is below "/identity/".
    static bool serves(const httpd::HttpRequest &request);
    // Answers once, now or when a password hash is done; never throws for what a client sends.
    void handle(const httpd::HttpRequest &request, Respond respond);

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
        std::string provider;  // how it was signed in: "password" or "apple.com"
        qint64 expiresAt = 0;  // moves on with every use
    };
    struct ActionCode {
        std::string localId;
        std::string email;
        std::string continueUrl;
        qint64 expiresAt = 0;
    };

    void dispatch(const httpd::HttpRequest &request, const Respond &respond);
    void signUp(const nlohmann::json &body, const std::string &source, Respond respond);
    void signInWithPassword(const nlohmann::json &body, const std::string &source, Respond respond);
    // Checks the password of a sign-in, unless the address or the client is locked out now.
    void checkPassword(const std::string &email, const QString &password, const std::string &source,
                       const Respond &respond);
    bool servesOutboxTo(const httpd::HttpRequest &request) const;
    Reply signInWithIdp(const nlohmann::json &body, const std::string &source);
    Reply sendOobCode(const nlohmann::json &body);
    Reply lookup(const nlohmann::json &body);
    Reply deleteAccount(const nlohmann::json &body);
    Reply revokeToken(const nlohmann::json &body);
    Reply refresh(const httpd::HttpRequest &request);
    // The page a verification link opens: applies the code, then sends the browser on.
    std::pair<int, QByteArray> applyActionCode(const QUrlQuery &query, QByteArray &location);

    // A new session for `user`: tokens and the answer members every sign-in shares.
    nlohmann::json startSession(const User &user, qint64 authTime, const std::string &provider);
    // Ends sessions of `localId`, those unused longest first, until a new one fits its bound.
    void makeRoomForSession(const std::string &localId);
    QByteArray idToken(const User &user, qint64 authTime, const std::string &provider) const;
    // The user an ID token names, or the error name to answer with.
    std::variant<User *, const char *> userOfToken(const nlohmann::json &body);

    qint64 now() const;
    std::int64_t nowMs() const;
    User *userById(const std::string &localId);
    User *userByEmail(const std::string &email);
    void load();
    void save();
    // Saves within a second, once for all asked for meanwhile: for what is cheap to lose, a
    // session's renewal, and which a client can ask for as often as it likes.
    void saveSoon();

    QString m_dataDir;
    IdentitySettings m_settings;
    async::Clock &m_clock;
    TokenSigner m_signer;
    Outbox m_outbox;
    QString m_publicBaseUrl;
    std::vector<User> m_users;
    std::map<std::string, Session> m_sessions;
    std::map<std::string, ActionCode> m_actionCodes;
    httpd::FailureThrottle m_signInFailures;
    RateBuckets m_newAccounts;  // by client address
    RateBuckets m_verificationMails;  // by user
    std::optional<std::uint64_t> m_pendingSave;  // the timer of saveSoon()
    std::set<std::uint64_t> m_heldSignIns;  // timers of sign-ins that the overall count slows down
    QString m_unknownUserHash;  // checked for an address without a password, at the same cost
    AppleAuthorization m_apple;
    PasswordWork m_passwords;  // last: its pending results refer to the members above
};

}  // namespace tolvan::cloud

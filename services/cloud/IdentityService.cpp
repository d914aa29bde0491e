#include "IdentityService.h"

#include "PasswordHasher.h"
#include "PrivateFiles.h"

#include "httpd/HttpRoutes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using Reply = IdentityService::Reply;

constexpr qint64 kTokenLifetime = 3600;
constexpr qint64 kRecentSignIn = 5 * 60;          // deleting the account needs a sign-in this recent
constexpr qint64 kActionCodeLifetime = 3 * 24 * 3600;
constexpr qint64 kFailureWindow = 15 * 60;
constexpr std::size_t kMaxFailures = 5;           // failed sign-ins per address within the window
constexpr int kMinPasswordLength = 6;

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

Reply failure(const std::string &message, int status = 400) {
    const auto name = message.substr(0, message.find(' '));
    return {status,
            {{"error",
              {{"code", status},
               {"message", message},
               {"errors", Json::array({{{"message", name}, {"domain", "global"}, {"reason", "invalid"}}})}}}}};
}

// `words` random 32-bit words from the system's secure source, base64url.
std::string randomToken(int words) {
    std::vector<quint32> data(static_cast<std::size_t>(words));
    QRandomGenerator::system()->fillRange(data.data(), static_cast<qsizetype>(data.size()));
    return QByteArray(reinterpret_cast<const char *>(data.data()), words * 4)
        .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals)
        .toStdString();
}

std::string digest(const std::string &token) {
    return QCryptographicHash::hash(QByteArray::fromStdString(token), QCryptographicHash::Sha256).toHex().toStdString();
}

std::string stringMember(const Json &body, const char *key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string normalisedEmail(std::string email) {
    std::transform(email.begin(), email.end(), email.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return email;
}

// The service's own loose check: one "@" with text on both sides and a dot in the domain.
bool plausibleEmail(const std::string &email) {
    const auto at = email.find('@');
    return at != std::string::npos && at > 0 && email.find('@', at + 1) == std::string::npos &&
           email.find('.', at + 2) != std::string::npos && email.back() != '.' &&
           email.find_first_of(" \t\r\n") == std::string::npos;
}

httpd::HttpResponse toResponse(const Reply &reply) {
    return {reply.status, {{"Content-Type", "application/json"}}, reply.body.dump()};
}

httpd::HttpResponse htmlResponse(int status, const QByteArray &html) {
    return {status, {{"Content-Type", "text/html; charset=utf-8"}}, html.toStdString()};
}

Json parseBody(const httpd::HttpRequest &request) {
    auto json = Json::parse(request.body, nullptr, false);
    return json.is_object() ? json : Json();
}

QByteArray page(const QString &title, const QString &text) {
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                          "<body><h1>%1</h1><p>%2</p></body></html>")
        .arg(title.toHtmlEscaped(), text.toHtmlEscaped())
        .toUtf8();
}

}  // namespace

IdentityService::IdentityService(const QString &dataDir, IdentitySettings settings)
    : m_dataDir(dataDir), m_settings(std::move(settings)), m_signer(dataDir), m_outbox(dataDir),
      m_apple(m_signer, m_settings.apple) {
    load();
    if (!writePublicFile(m_dataDir + "/identity/jwks.json", QByteArray::fromStdString(m_signer.keySet().dump(2))))
        throw std::runtime_error("cannot write the key set");
}

void IdentityService::addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl) {
    m_publicBaseUrl = publicBaseUrl;
    m_apple.addRoutes(routes, publicBaseUrl);
    const auto post = [&](const char *path, Reply (IdentityService::*handler)(const Json &)) {
        routes.add("POST", path, [this, handler](const httpd::HttpRequest &request) {
            const auto body = parseBody(request);
            if (!body.is_object()) return toResponse(failure("INVALID_JSON_PAYLOAD"));
            try {
                return toResponse((this->*handler)(body));
            } catch (const std::runtime_error &e) {
                qWarning("identity: %s", e.what());
                return toResponse(failure("INTERNAL_ERROR", 500));
            }
        });
    };
    post("/identity/v1/accounts:signUp", &IdentityService::signUp);
    post("/identity/v1/accounts:signInWithPassword", &IdentityService::signInWithPassword);
    post("/identity/v1/accounts:signInWithIdp", &IdentityService::signInWithIdp);
    post("/identity/v1/accounts:sendOobCode", &IdentityService::sendOobCode);
    post("/identity/v1/accounts:lookup", &IdentityService::lookup);
    post("/identity/v1/accounts:delete", &IdentityService::deleteAccount);
    post("/identity/v2/accounts:revokeToken", &IdentityService::revokeToken);
    routes.add("POST", "/identity/v1/token", [this](const httpd::HttpRequest &request) {
        return toResponse(refresh(QByteArray::fromStdString(request.body),
                                  QByteArray::fromStdString(request.header("content-type").value_or(""))));
    });
    routes.add("GET", "/identity/v1/jwks.json", [this](const httpd::HttpRequest &) {
        auto response = toResponse({200, m_signer.keySet()});
        response.headers.emplace_back("Cache-Control", "public, max-age=3600");
        return response;
    });
    routes.add("GET", "/identity/outbox",
               [this](const httpd::HttpRequest &) { return toResponse({200, m_outbox.messages()}); });
    routes.add("GET", "/identity/action", [this](const httpd::HttpRequest &request) {
        QByteArray location;
        const auto [status, html] = applyActionCode(QUrlQuery(QString::fromStdString(request.query)), location);
        auto response = htmlResponse(status, html);
        if (!location.isEmpty()) response.headers.emplace_back("Location", location.toStdString());
        return response;
    });
    routes.add("GET", "/", [](const httpd::HttpRequest &request) {
        if (QUrlQuery(QString::fromStdString(request.query)).queryItemValue("status") ==
            QStringLiteral("verification-complete"))
            return htmlResponse(200, page("Email verified", "You can return to Tolvan Remote and sign in."));
        return htmlResponse(200, page("Tolvan local cloud", "This is the local cloud."));
    });
}

Reply IdentityService::signUp(const Json &body) {
    const auto email = normalisedEmail(stringMember(body, "email"));
    const auto password = QString::fromStdString(stringMember(body, "password"));
    if (email.empty()) return failure("MISSING_EMAIL");
    if (!plausibleEmail(email)) return failure("INVALID_EMAIL");
    if (password.isEmpty()) return failure("MISSING_PASSWORD");
    if (password.size() < kMinPasswordLength) return failure("WEAK_PASSWORD : Password should be at least 6 characters");
    if (userByEmail(email)) return failure("EMAIL_EXISTS");
    User user;
    user.localId = randomToken(6).substr(0, 28);
    user.email = email;
    user.passwordHash = hashPassword(password).toStdString();
    user.createdAt = now();
    m_users.push_back(user);
    auto answer = startSession(user, now());
    answer["kind"] = "identitytoolkit#SignupNewUserResponse";
    save();
    return {200, answer};
}

Reply IdentityService::signInWithPassword(const Json &body) {
    const auto email = normalisedEmail(stringMember(body, "email"));
    const auto password = QString::fromStdString(stringMember(body, "password"));
    if (email.empty()) return failure("INVALID_EMAIL");
    if (password.isEmpty()) return failure("MISSING_PASSWORD");
    if (rateLimited(email))
        return failure("TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to "
                       "many failed login attempts. You can immediately restore it by resetting your password or "
                       "you can try again later.");
    // Neither a missing account nor a wrong password says which it was.
    auto *user = userByEmail(email);
    if (!user || user->passwordHash.empty() || !verifyPassword(password, QString::fromStdString(user->passwordHash))) {
        recordFailure(email);
        return failure("INVALID_LOGIN_CREDENTIALS");
    }
    if (user->disabled) return failure("USER_DISABLED : The user account has been disabled by an administrator.");
    m_failures.erase(email);
    auto answer = startSession(*user, now());
    answer["kind"] = "identitytoolkit#VerifyPasswordResponse";
    answer["registered"] = true;
    save();
    return {200, answer};
}

// Only ID tokens of the cloud's own Apple stand-in are accepted, and only for the nonce they were
// requested with. A first sign-in makes the account; an address that already has an account of
// another kind is not taken over.
Reply IdentityService::signInWithIdp(const Json &body) {
    const QUrlQuery post(QString::fromStdString(stringMember(body, "postBody")));
    const auto field = [&](const char *key) {
        return post.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
    };
    if (field("providerId") != "apple.com")
        return failure("OPERATION_NOT_ALLOWED : The identity provider configuration is not found.");
    const auto claims = m_apple.verify(field("id_token"), field("nonce"));
    if (!claims) return failure("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
    const auto subject = claims->value("sub", "");
    const auto email = normalisedEmail(claims->value("email", ""));
    auto it = std::find_if(m_users.begin(), m_users.end(), [&](const User &u) { return u.appleSubject == subject; });
    bool isNewUser = false;
    if (it == m_users.end()) {
        if (!email.empty() && userByEmail(email)) return failure("EMAIL_EXISTS");
        User user;
        user.localId = randomToken(6).substr(0, 28);
        user.email = email;
        user.emailVerified = !email.empty();
        user.createdAt = now();
        user.appleSubject = subject;
        m_users.push_back(user);
        it = std::prev(m_users.end());
        isNewUser = true;
    }
    if (it->disabled) return failure("USER_DISABLED : The user account has been disabled by an administrator.");
    auto answer = startSession(*it, now());
    answer["kind"] = "identitytoolkit#VerifyAssertionResponse";
    answer["providerId"] = "apple.com";
    answer["federatedId"] = subject;
    answer["isNewUser"] = isNewUser;
    save();
    return {200, answer};
}

// Revokes the Apple authorisation that a code of the stand-in was issued with, for the user the
// ID token names.
Reply IdentityService::revokeToken(const Json &body) {
    const auto found = userOfToken(body);
    if (const auto *error = std::get_if<const char *>(&found)) return failure(*error);
    const auto *user = std::get<User *>(found);
    if (stringMember(body, "providerId") != "apple.com" || stringMember(body, "tokenType") != "CODE")
        return failure("INVALID_REQ_TYPE");
    // A code is only exchanged together with the redirect URI it was issued for.
    if (stringMember(body, "token").empty() || stringMember(body, "redirectUri").empty())
        return failure("INVALID_IDP_RESPONSE : token and redirectUri are required for tokenType CODE.");
    if (user->appleSubject.empty() ||
        !m_apple.revoke(stringMember(body, "token"), user->appleSubject, stringMember(body, "redirectUri")))
        return failure("INVALID_IDP_RESPONSE : The authorization code is invalid or was used already.");
    return {200, Json::object()};
}

Reply IdentityService::sendOobCode(const Json &body) {
    if (stringMember(body, "requestType") != "VERIFY_EMAIL") return failure("INVALID_REQ_TYPE");
    const auto found = userOfToken(body);
    if (const auto *error = std::get_if<const char *>(&found)) return failure(*error);
    const auto *user = std::get<User *>(found);
    const auto continueUrl = stringMember(body, "continueUrl");
    if (!continueUrl.empty()) {
        const QUrl url(QString::fromStdString(continueUrl), QUrl::StrictMode);
        if (!url.isValid() || url.scheme() != QStringLiteral("https") || url.host().isEmpty())
            return failure("INVALID_CONTINUE_URI");
    }
    const auto code = randomToken(6);
    m_actionCodes[code] = {user->localId, user->email, continueUrl, now() + kActionCodeLifetime};
    QUrlQuery query;
    query.addQueryItem("mode", "verifyEmail");
    query.addQueryItem("oobCode", QString::fromStdString(code));
    QUrl link(m_publicBaseUrl + "/identity/action");
    link.setQuery(query);
    const auto linkText = link.toString(QUrl::FullyEncoded);
    m_outbox.send(QString::fromStdString(user->email), "Verify your email for Tolvan Remote",
                  "Follow this link to verify your email address:\n\n" + linkText +
                      "\n\nIf you didn't ask to verify this address, you can ignore this email.\n",
                  linkText);
    save();
    return {200, {{"kind", "identitytoolkit#GetOobConfirmationCodeResponse"}, {"email", user->email}}};
}

Reply IdentityService::lookup(const Json &body) {
    const auto found = userOfToken(body);
    if (const auto *error = std::get_if<const char *>(&found)) return failure(*error);
    const auto &user = *std::get<User *>(found);
    auto providers = Json::array();
    if (!user.passwordHash.empty())
        providers.push_back({{"providerId", "password"}, {"email", user.email}, {"federatedId", user.email},
                             {"rawId", user.email}});
    if (!user.appleSubject.empty())
        providers.push_back({{"providerId", "apple.com"}, {"email", user.email}, {"federatedId", user.appleSubject},
                             {"rawId", user.appleSubject}});
    return {200,
            {{"kind", "identitytoolkit#GetAccountInfoResponse"},
             {"users",
              Json::array({{{"localId", user.localId},
                            {"email", user.email},
                            {"emailVerified", user.emailVerified},
                            {"disabled", user.disabled},
                            {"providerUserInfo", providers},
                            {"validSince", std::to_string(user.validSince)},
                            {"createdAt", std::to_string(user.createdAt * 1000)}}})}}};
}

Reply IdentityService::deleteAccount(const Json &body) {
    const auto found = userOfToken(body);
    if (const auto *error = std::get_if<const char *>(&found)) return failure(*error);
    const auto claims = m_signer.verify(QByteArray::fromStdString(stringMember(body, "idToken")));
    if (!claims || claims->value("auth_time", qint64(0)) + kRecentSignIn < now())
        return failure("CREDENTIAL_TOO_OLD_LOGIN_AGAIN");
    const auto localId = std::get<User *>(found)->localId;
    std::erase_if(m_users, [&](const User &u) { return u.localId == localId; });
    std::erase_if(m_sessions, [&](const auto &s) { return s.second.localId == localId; });
    std::erase_if(m_actionCodes, [&](const auto &c) { return c.second.localId == localId; });
    save();
    return {200, {{"kind", "identitytoolkit#DeleteAccountResponse"}}};
}

Reply IdentityService::refresh(const QByteArray &body, const QByteArray &contentType) {
    std::string grantType, refreshToken;
    if (contentType.startsWith("application/json")) {
        const auto json = Json::parse(body.begin(), body.end(), nullptr, false);
        if (!json.is_object()) return failure("INVALID_JSON_PAYLOAD");
        grantType = stringMember(json, "grant_type");
        refreshToken = stringMember(json, "refresh_token");
    } else {
        const QUrlQuery form(QString::fromUtf8(body));
        grantType = form.queryItemValue("grant_type", QUrl::FullyDecoded).toStdString();
        refreshToken = form.queryItemValue("refresh_token", QUrl::FullyDecoded).toStdString();
    }
    if (grantType != "refresh_token") return failure("INVALID_GRANT_TYPE");
    if (refreshToken.empty()) return failure("MISSING_REFRESH_TOKEN");
    const auto session = m_sessions.find(digest(refreshToken));
    if (session == m_sessions.end()) return failure("INVALID_REFRESH_TOKEN");
    const auto *user = userById(session->second.localId);
    if (!user) return failure("USER_NOT_FOUND");
    if (user->disabled) return failure("USER_DISABLED");
    const auto token = idToken(*user, session->second.authTime).toStdString();
    return {200,
            {{"access_token", token},
             {"expires_in", std::to_string(kTokenLifetime)},
             {"token_type", "Bearer"},
             {"refresh_token", refreshToken},
             {"id_token", token},
             {"user_id", user->localId},
             {"project_id", m_settings.audience.toStdString()}}};
}

std::pair<int, QByteArray> IdentityService::applyActionCode(const QUrlQuery &query, QByteArray &location) {
    const auto code = m_actionCodes.find(query.queryItemValue("oobCode", QUrl::FullyDecoded).toStdString());
    if (query.queryItemValue("mode") != QStringLiteral("verifyEmail") || code == m_actionCodes.end() ||
        code->second.expiresAt < now())
        return {400, page("Try verifying your email again",
                          "Your request to verify your email has expired or the link has already been used.")};
    auto *user = userById(code->second.localId);
    if (!user || user->email != code->second.email)
        return {400, page("Try verifying your email again", "This link no longer belongs to an account.")};
    user->emailVerified = true;
    // Only the address the link was mailed for is sent on to: the continue URL stored with it.
    const auto continueUrl = code->second.continueUrl;
    m_actionCodes.erase(code);
    save();
    if (continueUrl.empty()) return {200, page("Your email has been verified", "You can now sign in.")};
    location = QByteArray::fromStdString(continueUrl);
    return {302, page("Your email has been verified", "You can now sign in.")};
}

Json IdentityService::startSession(const User &user, qint64 authTime) {
    const auto refreshToken = randomToken(12);
    m_sessions[digest(refreshToken)] = {user.localId, authTime};
    return {{"localId", user.localId},
            {"email", user.email},
            {"idToken", idToken(user, authTime).toStdString()},
            {"refreshToken", refreshToken},
            {"expiresIn", std::to_string(kTokenLifetime)}};
}

QByteArray IdentityService::idToken(const User &user, qint64 authTime) const {
    const auto issued = now();
    return m_signer.sign({{"iss", m_settings.issuer.toStdString()},
                          {"aud", m_settings.audience.toStdString()},
                          {"auth_time", authTime},
                          {"user_id", user.localId},
                          {"sub", user.localId},
                          {"iat", issued},
                          {"exp", issued + kTokenLifetime},
                          {"email", user.email},
                          {"email_verified", user.emailVerified},
                          {"jti", randomToken(4)}});
}

std::variant<IdentityService::User *, const char *> IdentityService::userOfToken(const Json &body) {
    const auto token = stringMember(body, "idToken");
    if (token.empty()) return "MISSING_ID_TOKEN";
    const auto claims = m_signer.verify(QByteArray::fromStdString(token));
    if (!claims || claims->value("iss", "") != m_settings.issuer.toStdString() ||
        claims->value("aud", "") != m_settings.audience.toStdString() || !(*claims)["exp"].is_number_integer())
        return "INVALID_ID_TOKEN";
    if ((*claims)["exp"].get<qint64>() <= now()) return "TOKEN_EXPIRED";
    auto *user = userById(claims->value("sub", ""));
    if (!user) return "USER_NOT_FOUND";
    if (user->disabled) return "USER_DISABLED";
    if (claims->value("iat", qint64(0)) < user->validSince) return "TOKEN_EXPIRED";
    return user;
}

bool IdentityService::rateLimited(const std::string &email) {
    auto &times = m_failures[email];
    while (!times.empty() && times.front() + kFailureWindow <= now()) times.pop_front();
    return times.size() >= kMaxFailures;
}

void IdentityService::recordFailure(const std::string &email) { m_failures[email].push_back(now()); }

IdentityService::User *IdentityService::userById(const std::string &localId) {
    const auto it = std::find_if(m_users.begin(), m_users.end(), [&](const User &u) { return u.localId == localId; });
    return it == m_users.end() ? nullptr : &*it;
}

IdentityService::User *IdentityService::userByEmail(const std::string &email) {
    const auto it = std::find_if(m_users.begin(), m_users.end(), [&](const User &u) { return u.email == email; });
    return it == m_users.end() ? nullptr : &*it;
}

void IdentityService::load() {
    const auto bytes = readFileBytes(m_dataDir + "/identity/accounts.json");
    if (!bytes) return;
    const auto json = Json::parse(bytes->begin(), bytes->end(), nullptr, false);
    if (!json.is_object()) throw std::runtime_error("identity/accounts.json is damaged");
    try {
        for (const auto &u : json.at("users"))
            m_users.push_back({u.at("localId"), u.at("email"), u.at("passwordHash"), u.at("emailVerified"),
                               u.at("disabled"), u.at("createdAt"), u.at("validSince"), u.value("appleSubject", "")});
        for (const auto &[hash, s] : json.at("sessions").items())
            m_sessions[hash] = {s.at("localId"), s.at("authTime")};
        for (const auto &[code, c] : json.at("actionCodes").items())
            m_actionCodes[code] = {c.at("localId"), c.at("email"), c.at("continueUrl"), c.at("expiresAt")};
    } catch (const Json::exception &e) {
        throw std::runtime_error(std::string("identity/accounts.json is damaged: ") + e.what());
    }
}

void IdentityService::save() const {
    Json users = Json::array(), sessions = Json::object(), codes = Json::object();
    for (const auto &u : m_users)
        users.push_back({{"localId", u.localId}, {"email", u.email}, {"passwordHash", u.passwordHash},
                         {"emailVerified", u.emailVerified}, {"disabled", u.disabled}, {"createdAt", u.createdAt},
                         {"validSince", u.validSince}, {"appleSubject", u.appleSubject}});
    for (const auto &[hash, s] : m_sessions) sessions[hash] = {{"localId", s.localId}, {"authTime", s.authTime}};
    for (const auto &[code, c] : m_actionCodes)
        codes[code] = {{"localId", c.localId}, {"email", c.email}, {"continueUrl", c.continueUrl},
                       {"expiresAt", c.expiresAt}};
    const Json state{{"users", users}, {"sessions", sessions}, {"actionCodes", codes}};
    if (!writePrivateFile(m_dataDir + "/identity/accounts.json", QByteArray::fromStdString(state.dump())))
        throw std::runtime_error("cannot write identity/accounts.json");
}

}  // namespace tolvan::cloud

#include "IdentityService.h"

#include "PasswordHasher.h"
#include "PrivateFiles.h"

#include "async/Clock.h"
#include "httpd/HttpRoutes.h"

#include <QCryptographicHash>
#include <QRandomGenerator>
#include <QUrl>

#include <algorithm>
#include <stdexcept>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;
using Reply = IdentityService::Reply;
using namespace std::chrono;

constexpr qint64 kTokenLifetime = 3600;
constexpr qint64 kRecentSignIn = 5 * 60;          // deleting the account needs a sign-in this recent
constexpr qint64 kActionCodeLifetime = 3 * 24 * 3600;
constexpr qint64 kSessionIdleLifetime = 30 * 24 * 3600;  // a refresh token unused this long ends
constexpr int kMinPasswordLength = 6;
// Failed sign-ins. The fifth for an e-mail address locks that address for a second, doubling up
// to a minute: whoever knows only the address keeps its owner waiting no longer. The twenty-first
// from one client's address locks that client out for a second, doubling up to 15 minutes. The
// fifty-first over all of them within ten minutes refuses nobody: it holds every sign-in for a
// second, doubling up to four, before its password is looked at. At most 10,000 e-mail addresses
// and as many client addresses are kept.
constexpr httpd::FailureThrottle::Limits kSignInLimits{{4, 1'000, 60'000, 15 * 60'000},
                                                       {{20, 1'000, 15 * 60'000, 15 * 60'000}},
                                                       {50, 1'000, 4'000, 10 * 60'000},
                                                       httpd::FailureThrottle::OverallLock::OnlySlows,
                                                       10'000};
// Two hashes at a time (scrypt takes 32 MiB each), no more than 64 sign-ins waiting for one, and
// no more than 8 of them from one client's address; the addresses take turns, and one that holds
// fewer takes a place of one that holds more.
constexpr int kHashThreads = 2;
constexpr int kMaxHashesWaiting = 64;
constexpr int kMaxHashesPerSource = 8;

const char *const kLockedText =
    "TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled due to many failed login "
    "attempts. You can immediately restore it by resetting your password or you can try again later.";
const char *const kBusyText = "TOO_MANY_ATTEMPTS_TRY_LATER : Too many sign-ins at once. Try again later.";
// The service's answer to a client's address that has made its new accounts for now.
const char *const kNewAccountsText =
    "TOO_MANY_ATTEMPTS_TRY_LATER : We have blocked all requests from this device due to unusual activity. Try again "
    "later.";

Reply failure(const std::string &message, int status = 400) {
    const auto name = message.substr(0, message.find(' '));
    return {status,
            {{"error",
              {{"code", status},
               {"message", message},
               {"errors", Json::array({{{"message", name}, {"domain", "global"}, {"reason", "invalid"}}})}}}}};
}

// The refusals of the API's front end, in the form the service sends them.
Reply frontEndFailure(int status, const std::string &message, const char *reason, const char *statusName) {
    Json error{{"code", status},
               {"message", message},
               {"errors", Json::array({{{"message", message}, {"domain", "global"}, {"reason", reason}}})}};
    if (statusName) error["status"] = statusName;
    return {status, {{"error", error}}};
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

QByteArray page(const QString &title, const QString &text) {
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                          "<body><h1>%1</h1><p>%2</p></body></html>")
        .arg(title.toHtmlEscaped(), text.toHtmlEscaped())
        .toUtf8();
}

// The media type of a Content-Type value, lower case, without its parameters.
std::string mediaType(const std::optional<std::string> &contentType) {
    auto type = normalisedEmail(contentType.value_or("").substr(0, contentType.value_or("").find(';')));
    type.erase(0, type.find_first_not_of(" \t"));
    type.erase(type.find_last_not_of(" \t") + 1);
    return type;
}

// Runs the end of an answer that comes later, from the main loop: a fault of ours is answered
// with 500 rather than ending the process.
void guarded(const IdentityService::Respond &respond, const std::function<void()> &work) {
    try {
        work();
    } catch (const std::exception &e) {
        qWarning("identity: %s", e.what());
        respond(toResponse(failure("INTERNAL_ERROR", 500)));
    }
}

}  // namespace

IdentityService::IdentityService(const QString &dataDir, IdentitySettings settings, async::Clock &clock)
    : m_dataDir(dataDir), m_settings(std::move(settings)), m_clock(clock), m_signer(dataDir), m_outbox(dataDir),
      m_signInFailures(kSignInLimits), m_newAccounts(m_settings.newAccountsPerAddress),
      m_verificationMails(m_settings.verificationMailsPerUser),
      m_unknownUserHash(hashPassword(QString::fromStdString(randomToken(8)))), m_apple(m_signer, m_settings.apple),
      m_passwords(kHashThreads, kMaxHashesWaiting, kMaxHashesPerSource) {
    load();
    if (!writePublicFile(m_dataDir + "/identity/jwks.json", QByteArray::fromStdString(m_signer.keySet().dump(2))))
        throw std::runtime_error("cannot write the key set");
}

IdentityService::~IdentityService() {
    for (const auto timer : m_heldSignIns) m_clock.cancelTimer(timer);
    if (!m_pendingSave) return;
    m_clock.cancelTimer(*m_pendingSave);
    try {
        save();
    } catch (const std::exception &e) {
        qWarning("identity: %s", e.what());
    }
}

qint64 IdentityService::now() const {
    return duration_cast<seconds>(m_clock.wallTime().time_since_epoch()).count();
}

std::int64_t IdentityService::nowMs() const {
    return duration_cast<milliseconds>(m_clock.wallTime().time_since_epoch()).count();
}

void IdentityService::addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl) {
    m_publicBaseUrl = publicBaseUrl;
    m_apple.addRoutes(routes, publicBaseUrl);
    routes.add("GET", "/", [](const httpd::HttpRequest &request) {
        if (QUrlQuery(QString::fromStdString(request.query)).queryItemValue("status") ==
            QStringLiteral("verification-complete"))
            return htmlResponse(200, page("Email verified", "You can return to Tolvan Remote and sign in."));
        return htmlResponse(200, page("Tolvan local cloud", "This is the local cloud."));
    });
}

bool IdentityService::serves(const httpd::HttpRequest &request) { return request.path.starts_with("/identity/"); }

void IdentityService::handle(const httpd::HttpRequest &request, Respond respond) {
    guarded(respond, [&] { dispatch(request, respond); });
}

bool IdentityService::servesOutboxTo(const httpd::HttpRequest &request) const {
    const auto &proxies = m_settings.trustedProxies;
    return m_settings.serveOutbox && request.fromLoopback && !request.forwarded() &&
           std::find(proxies.begin(), proxies.end(), request.peerAddress) == proxies.end();
}

void IdentityService::dispatch(const httpd::HttpRequest &request, const Respond &respond) {
    enum class Body { None, Json, JsonOrForm };
    struct Call {
        const char *method;
        bool needsKey;
        Body body;
    };
    static const std::map<std::string, Call> calls{
        {"/identity/v1/accounts:signUp", {"POST", true, Body::Json}},
        {"/identity/v1/accounts:signInWithPassword", {"POST", true, Body::Json}},
        {"/identity/v1/accounts:signInWithIdp", {"POST", true, Body::Json}},
        {"/identity/v1/accounts:sendOobCode", {"POST", true, Body::Json}},
        {"/identity/v1/accounts:lookup", {"POST", true, Body::Json}},
        {"/identity/v1/accounts:delete", {"POST", true, Body::Json}},
        {"/identity/v2/accounts:revokeToken", {"POST", true, Body::Json}},
        {"/identity/v1/token", {"POST", true, Body::JsonOrForm}},
        {"/identity/v1/jwks.json", {"GET", false, Body::None}},
        {"/identity/outbox", {"GET", false, Body::None}},
        {"/identity/action", {"GET", false, Body::None}},
    };
    const auto call = calls.find(request.path);
    if (call == calls.end() || (request.path == "/identity/outbox" && !servesOutboxTo(request)))
        return respond(toResponse(frontEndFailure(404, "Not Found", "notFound", "NOT_FOUND")));
    if (request.method != call->second.method)
        return respond(toResponse({405, {{"message", "Method " + request.method + " not allowed for " + request.target}}}));
    if (call->second.needsKey) {
        const QUrlQuery query(QString::fromStdString(request.query));
        auto key = query.hasQueryItem("key") ? std::optional(query.queryItemValue("key", QUrl::FullyDecoded).toStdString())
                                             : request.header("x-goog-api-key");
        if (!key || key->empty())
            return respond(toResponse(
                frontEndFailure(403, "The request is missing a valid API key.", "forbidden", "PERMISSION_DENIED")));
        if (*key != m_settings.apiKey.toStdString())
            return respond(toResponse(frontEndFailure(400, "API key not valid. Please pass a valid API key.",
                                                      "badRequest", "INVALID_ARGUMENT")));
    }
    const auto type = mediaType(request.header("content-type"));
    if (call->second.body == Body::JsonOrForm && type != "application/json")
        return respond(toResponse(refresh(request)));
    if (call->second.body == Body::None) {
        if (request.path == "/identity/v1/jwks.json") {
            auto response = toResponse({200, m_signer.keySet()});
            response.headers.emplace_back("Cache-Control", "public, max-age=3600");
            return respond(std::move(response));
        }
        if (request.path == "/identity/outbox") return respond(toResponse({200, m_outbox.messages()}));
        QByteArray location;
        const auto [status, html] = applyActionCode(QUrlQuery(QString::fromStdString(request.query)), location);
        auto response = htmlResponse(status, html);
        if (!location.isEmpty()) response.headers.emplace_back("Location", location.toStdString());
        return respond(std::move(response));
    }
    if (type != "application/json")
        return respond(toResponse(frontEndFailure(
            400, "Invalid content-type: " + request.header("content-type").value_or(""), "unknown", nullptr)));
    const auto body = Json::parse(request.body, nullptr, false);
    if (body.is_discarded())
        return respond(toResponse(frontEndFailure(400, "Invalid JSON payload received. The body is not valid JSON.",
                                                  "parseError", "INVALID_ARGUMENT")));
    if (!body.is_object())
        return respond(toResponse(frontEndFailure(400, "Invalid JSON payload received. The body must be an object.",
                                                  "invalid", "INVALID_ARGUMENT")));
    if (request.path == "/identity/v1/token") return respond(toResponse(refresh(request)));
    const auto source = request.sourceAddress(m_settings.trustedProxies);
    if (request.path == "/identity/v1/accounts:signUp") return signUp(body, source, respond);
    if (request.path == "/identity/v1/accounts:signInWithPassword") return signInWithPassword(body, source, respond);
    if (request.path == "/identity/v1/accounts:signInWithIdp") return respond(toResponse(signInWithIdp(body, source)));
    static const std::map<std::string, Reply (IdentityService::*)(const Json &)> plain{
        {"/identity/v1/accounts:sendOobCode", &IdentityService::sendOobCode},
        {"/identity/v1/accounts:lookup", &IdentityService::lookup},
        {"/identity/v1/accounts:delete", &IdentityService::deleteAccount},
        {"/identity/v2/accounts:revokeToken", &IdentityService::revokeToken},
    };
    respond(toResponse((this->*plain.at(request.path))(body)));
}

void IdentityService::signUp(const Json &body, const std::string &source, Respond respond) {
    const auto email = normalisedEmail(stringMember(body, "email"));
    const auto password = QString::fromStdString(stringMember(body, "password"));
    if (email.empty()) return respond(toResponse(failure("MISSING_EMAIL")));
    if (password.isEmpty()) return respond(toResponse(failure("MISSING_PASSWORD")));
    if (!plausibleEmail(email)) return respond(toResponse(failure("INVALID_EMAIL")));
    if (userByEmail(email)) return respond(toResponse(failure("EMAIL_EXISTS")));
    if (password.size() < kMinPasswordLength)
        return respond(toResponse(failure("WEAK_PASSWORD : Password should be at least 6 characters")));
    // Taken now, so that sign-ups hashing side by side cannot pass the bound; given back when
    // no account comes of it.
    if (!m_newAccounts.take(source, nowMs())) return respond(toResponse(failure(kNewAccountsText)));
    m_passwords.hash(source, password, [this, email, source, respond](std::optional<QString> hash) {
        guarded(respond, [&] {
            if (!hash || userByEmail(email)) m_newAccounts.giveBack(source, nowMs());
            if (!hash) return respond(toResponse(failure("INTERNAL_ERROR", 500)));
            // Another sign-up of the address may have come first while this one hashed.
            if (userByEmail(email)) return respond(toResponse(failure("EMAIL_EXISTS")));
            User user;
            user.localId = randomToken(6).substr(0, 28);
            user.email = email;
            user.passwordHash = hash->toStdString();
            user.createdAt = now();
            m_users.push_back(user);
            auto answer = startSession(user, now(), "password");
            answer["kind"] = "identitytoolkit#SignupNewUserResponse";
            save();
            respond(toResponse({200, answer}));
        });
    }, [this, source, respond] {
        m_newAccounts.giveBack(source, nowMs());
        respond(toResponse(failure(kBusyText)));
    });
}

void IdentityService::signInWithPassword(const Json &body, const std::string &source, Respond respond) {
    const auto member = body.find("email");
    if (member == body.end() || member->is_null()) return respond(toResponse(failure("MISSING_EMAIL")));
    const auto email = normalisedEmail(stringMember(body, "email"));
    if (!plausibleEmail(email)) return respond(toResponse(failure("INVALID_EMAIL")));
    const auto password = QString::fromStdString(stringMember(body, "password"));
    if (password.isEmpty()) return respond(toResponse(failure("MISSING_PASSWORD")));
    const auto hold = m_signInFailures.slowMs(nowMs());
    if (hold == 0) return checkPassword(email, password, source, respond);
    // Held, not refused: a spray of failures over many addresses costs the owner of one a wait.
    // The hold is not renewed once it ends.
    auto timer = std::make_shared<async::Clock::TimerId>();
    *timer = m_clock.startTimer(milliseconds(hold), [this, timer, email, password, source, respond] {
        m_heldSignIns.erase(*timer);
        guarded(respond, [&] { checkPassword(email, password, source, respond); });
    });
    m_heldSignIns.insert(*timer);
}

void IdentityService::checkPassword(const std::string &email, const QString &password, const std::string &source,
                                    const Respond &respond) {
    if (m_signInFailures.waitMs(email, source, nowMs()) > 0) return respond(toResponse(failure(kLockedText)));
    // An address without a password account costs the same hash, so the time of the answer does
    // not tell which addresses have one; and neither does the answer.
    const auto *user = userByEmail(email);
    const bool hasPassword = user && !user->passwordHash.empty();
    const auto localId = hasPassword ? user->localId : std::string();
    const auto stored = hasPassword ? QString::fromStdString(user->passwordHash) : m_unknownUserHash;
    const auto done = [this, email, localId, source, respond](bool matches) {
        guarded(respond, [&] {
            auto *user = localId.empty() ? nullptr : userById(localId);
            if (!matches || !user || user->email != email) {
                m_signInFailures.failed(email, source, nowMs());
                return respond(toResponse(failure("INVALID_LOGIN_CREDENTIALS")));
            }
            if (user->disabled)
                return respond(toResponse(failure("USER_DISABLED : The user account has been disabled by an administrator.")));
            m_signInFailures.succeeded(email);
            auto answer = startSession(*user, now(), "password");
            answer["kind"] = "identitytoolkit#VerifyPasswordResponse";
            answer["registered"] = true;
            save();
            respond(toResponse({200, answer}));
        });
    };
    m_passwords.verify(source, password, stored, done, [respond] { respond(toResponse(failure(kBusyText))); });
}

// Only ID tokens of the cloud's own Apple stand-in are accepted, and only for the nonce they were
// requested with. A first sign-in makes the account. An address that already has an account of
// another kind is answered as the service answers it, without tokens and with "needConfirmation":
// the user signs in the way that account was made, and nothing is linked or taken over.
Reply IdentityService::signInWithIdp(const Json &body, const std::string &source) {
    const QUrlQuery post(QString::fromStdString(stringMember(body, "postBody")));
    const auto field = [&](const char *key) {
        return post.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded).toStdString();
    };
    if (field("providerId") != "apple.com")
        return failure("OPERATION_NOT_ALLOWED : The identity provider configuration is not found.");
    const auto claims = m_apple.verify(field("id_token"), field("nonce"));
    if (!claims) return failure("INVALID_IDP_RESPONSE : The supplied auth credential is malformed or has expired.");
    const auto subject = claimText(*claims, "sub");
    const auto email = normalisedEmail(claimText(*claims, "email"));
    auto it = std::find_if(m_users.begin(), m_users.end(), [&](const User &u) { return u.appleSubject == subject; });
    bool isNewUser = false;
    if (it == m_users.end()) {
        if (const auto *existing = email.empty() ? nullptr : userByEmail(email)) {
            auto verified = Json::array();
            if (!existing->appleSubject.empty()) verified.push_back("apple.com");
            return {200,
                    {{"kind", "identitytoolkit#VerifyAssertionResponse"},
                     {"providerId", "apple.com"},
                     {"federatedId", subject},
                     {"email", email},
                     {"emailVerified", true},
                     {"needConfirmation", true},
                     {"verifiedProvider", verified}}};
        }
        if (!m_newAccounts.take(source, nowMs())) return failure(kNewAccountsText);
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
    auto answer = startSession(*it, now(), "apple.com");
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
    if (!m_verificationMails.take(user->localId, nowMs())) return failure("TOO_MANY_ATTEMPTS_TRY_LATER");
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
    if (!claims || claimSeconds(*claims, "auth_time").value_or(0) + kRecentSignIn < now())
        return failure("CREDENTIAL_TOO_OLD_LOGIN_AGAIN");
    const auto localId = std::get<User *>(found)->localId;
    std::erase_if(m_users, [&](const User &u) { return u.localId == localId; });
    std::erase_if(m_sessions, [&](const auto &s) { return s.second.localId == localId; });
    std::erase_if(m_actionCodes, [&](const auto &c) { return c.second.localId == localId; });
    save();
    return {200, {{"kind", "identitytoolkit#DeleteAccountResponse"}}};
}

// The token refresh takes a form, as the service's clients send it, or a JSON object.
Reply IdentityService::refresh(const httpd::HttpRequest &request) {
    std::string grantType, refreshToken;
    if (mediaType(request.header("content-type")) == "application/json") {
        const auto json = Json::parse(request.body, nullptr, false);
        grantType = stringMember(json.is_object() ? json : Json::object(), "grant_type");
        refreshToken = stringMember(json.is_object() ? json : Json::object(), "refresh_token");
    } else if (mediaType(request.header("content-type")) == "application/x-www-form-urlencoded") {
        const QUrlQuery form(QString::fromStdString(request.body).replace('+', ' '));
        grantType = form.queryItemValue("grant_type", QUrl::FullyDecoded).toStdString();
        refreshToken = form.queryItemValue("refresh_token", QUrl::FullyDecoded).toStdString();
    } else {
        return frontEndFailure(400, "Invalid content-type: " + request.header("content-type").value_or(""), "unknown",
                               nullptr);
    }
    if (grantType.empty()) return failure("MISSING_GRANT_TYPE");
    if (grantType != "refresh_token") return failure("INVALID_GRANT_TYPE");
    if (refreshToken.empty()) return failure("MISSING_REFRESH_TOKEN");
    const auto session = m_sessions.find(digest(refreshToken));
    if (session == m_sessions.end()) return failure("INVALID_REFRESH_TOKEN");
    if (session->second.expiresAt <= now()) {
        m_sessions.erase(session);
        save();
        return failure("TOKEN_EXPIRED");
    }
    const auto *user = userById(session->second.localId);
    if (!user) return failure("USER_NOT_FOUND");
    if (user->disabled) return failure("USER_DISABLED");
    session->second.expiresAt = now() + kSessionIdleLifetime;
    const auto token = idToken(*user, session->second.authTime, session->second.provider).toStdString();
    saveSoon();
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

Json IdentityService::startSession(const User &user, qint64 authTime, const std::string &provider) {
    makeRoomForSession(user.localId);
    const auto refreshToken = randomToken(12);
    m_sessions[digest(refreshToken)] = {user.localId, authTime, provider, now() + kSessionIdleLifetime};
    return {{"localId", user.localId},
            {"email", user.email},
            {"idToken", idToken(user, authTime, provider).toStdString()},
            {"refreshToken", refreshToken},
            {"expiresIn", std::to_string(kTokenLifetime)}};
}

QByteArray IdentityService::idToken(const User &user, qint64 authTime, const std::string &provider) const {
    const auto issued = now();
    // What the service's tokens say of how the user signed in, and with which identities.
    Json identities = Json::object();
    if (!user.email.empty()) identities["email"] = Json::array({user.email});
    if (!user.appleSubject.empty()) identities["apple.com"] = Json::array({user.appleSubject});
    return m_signer.sign({{"iss", m_settings.issuer.toStdString()},
                          {"aud", m_settings.audience.toStdString()},
                          {"auth_time", authTime},
                          {"user_id", user.localId},
                          {"sub", user.localId},
                          {"iat", issued},
                          {"exp", issued + kTokenLifetime},
                          {"email", user.email},
                          {"email_verified", user.emailVerified},
                          {"firebase", {{"identities", identities}, {"sign_in_provider", provider}}},
                          {"jti", randomToken(4)}});
}

std::variant<IdentityService::User *, const char *> IdentityService::userOfToken(const Json &body) {
    const auto token = stringMember(body, "idToken");
    if (token.empty()) return "MISSING_ID_TOKEN";
    const auto claims = m_signer.verify(QByteArray::fromStdString(token));
    if (!claims || claimText(*claims, "iss") != m_settings.issuer.toStdString() ||
        claimText(*claims, "aud") != m_settings.audience.toStdString() || !claimSeconds(*claims, "exp"))
        return "INVALID_ID_TOKEN";
    if (*claimSeconds(*claims, "exp") <= now()) return "TOKEN_EXPIRED";
    auto *user = userById(claimText(*claims, "sub"));
    if (!user) return "USER_NOT_FOUND";
    if (user->disabled) return "USER_DISABLED";
    if (claimSeconds(*claims, "iat").value_or(0) < user->validSince) return "TOKEN_EXPIRED";
    return user;
}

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
        // Sessions of an earlier build have neither a provider nor an end: they get both now.
        for (const auto &[hash, s] : json.at("sessions").items())
            m_sessions[hash] = {s.at("localId"), s.at("authTime"), s.value("provider", "password"),
                                s.value("expiresAt", now() + kSessionIdleLifetime)};
        for (const auto &[code, c] : json.at("actionCodes").items())
            m_actionCodes[code] = {c.at("localId"), c.at("email"), c.at("continueUrl"), c.at("expiresAt")};
    } catch (const Json::exception &e) {
        throw std::runtime_error(std::string("identity/accounts.json is damaged: ") + e.what());
    }
}

void IdentityService::makeRoomForSession(const std::string &localId) {
    std::vector<std::map<std::string, Session>::iterator> held;
    for (auto it = m_sessions.begin(); it != m_sessions.end(); ++it)
        if (it->second.localId == localId) held.push_back(it);
    const auto bound = std::max<std::size_t>(m_settings.sessionsPerUser, 1);
    if (held.size() < bound) return;
    // A session's end moves on with each use: the one that ends first is the one unused longest.
    std::sort(held.begin(), held.end(), [](auto a, auto b) { return a->second.expiresAt < b->second.expiresAt; });
    for (std::size_t i = 0; i <= held.size() - bound; ++i) m_sessions.erase(held[i]);
}

void IdentityService::saveSoon() {
    if (m_pendingSave) return;
    m_pendingSave = m_clock.startTimer(seconds(1), [this] {
        m_pendingSave.reset();
        try {
            save();
        } catch (const std::exception &e) {
            qWarning("identity: %s", e.what());
        }
    });
}

void IdentityService::save() {
    if (m_pendingSave) {  // this save writes what it would
        m_clock.cancelTimer(*m_pendingSave);
        m_pendingSave.reset();
    }
    const auto at = now();
    std::erase_if(m_sessions, [at](const auto &s) { return s.second.expiresAt <= at; });
    std::erase_if(m_actionCodes, [at](const auto &c) { return c.second.expiresAt < at; });
    Json users = Json::array(), sessions = Json::object(), codes = Json::object();
    for (const auto &u : m_users)
        users.push_back({{"localId", u.localId}, {"email", u.email}, {"passwordHash", u.passwordHash},
                         {"emailVerified", u.emailVerified}, {"disabled", u.disabled}, {"createdAt", u.createdAt},
                         {"validSince", u.validSince}, {"appleSubject", u.appleSubject}});
    for (const auto &[hash, s] : m_sessions)
        sessions[hash] = {{"localId", s.localId}, {"authTime", s.authTime}, {"provider", s.provider},
                          {"expiresAt", s.expiresAt}};
    for (const auto &[code, c] : m_actionCodes)
        codes[code] = {{"localId", c.localId}, {"email", c.email}, {"continueUrl", c.continueUrl},
                       {"expiresAt", c.expiresAt}};
    const Json state{{"users", users}, {"sessions", sessions}, {"actionCodes", codes}};
    if (!writePrivateFile(m_dataDir + "/identity/accounts.json", QByteArray::fromStdString(state.dump())))
        throw std::runtime_error("cannot write identity/accounts.json");
}

}  // namespace tolvan::cloud

/*
 * Signs users in over HTTP and keeps one signed-in user with its tokens, in memory and in the
 * keychain. Sign-ins and account creation run through signInWith, which fetches tokens, looks the
 * user up and hands both to adopt; calls for an existing user run through callWithToken, which
 * gets its token from idToken and retries once after a refresh. All requests leave through call,
 * which turns failures into IdentityError. m_user and m_session are set and cleared together, and
 * either can change while a coroutine is suspended, so code after a co_await has to look at them
 * again.
 */
#include "identity/RestIdentityClient.h"

#include "async/Clock.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "identity/IdentityError.h"
#include "keychain/Keychain.h"
#include "log/Log.h"

#include <QUrlQuery>

#include <nlohmann/json.hpp>

namespace tolvan::identity {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Reading, updating, adding and removing all use this service and account pair, so there is room
// for one user, and a new sign-in replaces the last. Changing either string would leave stored
// items unfound, and users would start signed out.
const QString kKeychainService = QStringLiteral("com.dovrel.tolvanremote.identity");
const QString kKeychainAccount = QStringLiteral("current-user");
constexpr auto kRequestTimeout = 30s;
constexpr auto kRefreshMargin = 5min;

// Parsing runs without exceptions: broken JSON gives a discarded value, which is no object and is
// refused here together with arrays and plain values. Callers can therefore use find on the result
// directly.
Json parse(const QByteArray &bytes) {
    auto json = Json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!json.is_object()) throw IdentityError(code::internalError, "The identity service sent an unreadable answer.");
    return json;
}

// A missing key, a value that is not a string and a `json` that is not an object all give an empty
// string, so callers test for emptiness only.
QString text(const Json &json, const char *key) {
    const auto it = json.find(key);
    return it != json.end() && it->is_string() ? QString::fromStdString(it->get<std::string>()) : QString();
}

// "expiresIn" and "expires_in" are decimal strings of seconds.
std::chrono::seconds lifetime(const QString &value) {
    // "1800" gives 1800 seconds; "", "abc", "0" and "-5" all fall back to 3600, so the result is
    // always positive.
    bool ok = false;
    const auto seconds = value.toLongLong(&ok);
    return std::chrono::seconds(ok && seconds > 0 ? seconds : 3600);
}

QByteArray jsonBody(const Json &json) { return QByteArray::fromStdString(json.dump()); }

// Bodies are built outside the coroutines: GCC 12 miscompiles string-literal temporaries that
// live across a co_await.
QByteArray idTokenBody(const QString &idToken) { return jsonBody({{"idToken", idToken.toStdString()}}); }

QByteArray verificationBody(const QString &idToken, const ActionCodeSettings &settings) {
    return jsonBody({{"requestType", "VERIFY_EMAIL"},
                     {"idToken", idToken.toStdString()},
                     {"continueUrl", settings.continueUrl.toStdString()},
                     {"canHandleCodeInApp", settings.handleCodeInApp}});
}

QByteArray revokeBody(const QString &idToken, const QString &authorizationCode, const QString &redirectUri) {
    return jsonBody({{"idToken", idToken.toStdString()},
                     {"providerId", "apple.com"},
                     {"tokenType", "CODE"},
                     {"token", authorizationCode.toStdString()},
                     {"redirectUri", redirectUri.toStdString()}});
}

QByteArray passwordBody(const QString &email, const QString &password) {
    return jsonBody({{"email", email.toStdString()}, {"password", password.toStdString()}, {"returnSecureToken", true}});
}

// The credential travels as a form string inside the JSON, in the shape
// id_token=...&providerId=apple.com&nonce=..., so it is encoded once as a form and then again as a
// JSON string.
QByteArray idpBody(const ProviderCredential &credential) {
    QUrlQuery post;
    post.addQueryItem("id_token", credential.idToken);
    post.addQueryItem("providerId", credential.providerId);
    post.addQueryItem("nonce", credential.rawNonce);
    return jsonBody({{"postBody", post.toString(QUrl::FullyEncoded).toStdString()},
                     {"requestUri", "http://localhost"},
                     {"returnIdpCredential", true},
                     {"returnSecureToken", true}});
}

// The service refused the ID token that a call carried: it ran out or was revoked.
bool rejectsToken(const IdentityError &e) {
    return e.code() == code::userTokenExpired || e.code() == code::invalidUserToken;
}

// The refresh call takes a form, not JSON, so this body has to be sent with kForm.
QByteArray refreshBody(const QString &refreshToken) {
    QUrlQuery form;
    form.addQueryItem("grant_type", "refresh_token");
    form.addQueryItem("refresh_token", refreshToken);
    return form.toString(QUrl::FullyEncoded).toUtf8();
}

const QByteArray kJson = "application/json";
const QByteArray kForm = "application/x-www-form-urlencoded";

}  // namespace

RestIdentityClient::RestIdentityClient(http::HttpClient &http, keychain::Keychain &keychain, async::Clock &clock,
                                       IdentityEndpoints endpoints)
    : m_http(http), m_keychain(keychain), m_clock(clock), m_endpoints(std::move(endpoints)) {
    // Runs without a network call, so currentUser() answers as soon as the client is made, with
    // the facts as they were last stored; reloadUser brings them up to date.
    restore();
}

// The parameters are values, not references, so that they live in the coroutine's frame while the
// request is pending.
QCoro::Task<QByteArray> RestIdentityClient::call(std::stop_token stop, QString url, QByteArray body,
                                                  QByteArray contentType) {
    http::HttpRequest request;
    request.method = QByteArray("POST");
    request.url = url;
    request.headers.emplace_back(QByteArray("Content-Type"), contentType);
    request.headers.emplace_back(QByteArray("X-Goog-Api-Key"), m_endpoints.apiKey.toUtf8());
    request.body = std::move(body);
    request.timeout = kRequestTimeout;
    http::HttpResponse response;
    // Only HttpError is translated; other exceptions out of send pass through to the caller
    // unchanged.
    try {
        response = co_await m_http.send(std::move(request), stop);
    } catch (const http::HttpError &e) {
        throw IdentityError(code::networkError, QString::fromLatin1("Network error (%1)").arg(http::kindName(e.kind())));
    }
    // Any status but 200 counts as a failure, other 2xx answers included. A 400 with
    // {"error":{"message":"EMAIL_EXISTS"}} becomes code 17007; a 503 with an HTML body has no
    // message and becomes internalError with the text "HTTP status 503".
    if (response.status == 200) co_return response.body;
    const auto json = Json::parse(response.body.begin(), response.body.end(), nullptr, false);
    const auto error = json.is_object() && json.contains("error") && json["error"].is_object() ? json["error"] : Json();
    const auto message = text(error, "message");
    throw IdentityError(message.isEmpty() ? code::internalError : codeForServiceError(message),
                        message.isEmpty() ? QString::fromLatin1("HTTP status %1").arg(response.status) : message);
}

// `body` is a function rather than finished bytes because the token is part of the body: a retry
// has to build it anew with the fresh token.
QCoro::Task<QByteArray> RestIdentityClient::callWithToken(std::stop_token stop, QString url, BodyOfToken body) {
    auto token = co_await idToken(stop, false);
    QByteArray answer;
    // The refusal is only noted in the handler, since C++ does not allow co_await inside a catch
    // block.
    bool refused = false;
    try {
        answer = co_await call(stop, url, body(token), kJson);
    } catch (const IdentityError &e) {
        if (!rejectsToken(e)) throw;
        refused = true;
    }
    // The cached token is cleared only if it is still the refused one; another coroutine may have
    // put a newer one there during the call. A second refusal is not caught and reaches the
    // caller.
    if (refused) {
        // Nobody is handed the refused token again; one refresh, one more try.
        if (m_session && m_session->idToken == token) m_session->idToken.clear();
        token = co_await idToken(stop, true);
        answer = co_await call(stop, url, body(token), kJson);
    }
    co_return answer;
}

// A lookup answers with a list, of which the first entry is the user. An absent or empty list
// means that the account does not exist. A missing verified flag reads as false, a missing address
// as nullopt, and providers without an id are skipped.
IdentityUser RestIdentityClient::userOf(const QByteArray &lookupAnswer) const {
    const auto answer = parse(lookupAnswer);
    const auto users = answer.find("users");
    if (users == answer.end() || !users->is_array() || users->empty() || !(*users)[0].is_object())
        throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    const auto &u = (*users)[0];
    const auto verified = u.find("emailVerified");
    IdentityUser user{text(u, "localId"), std::nullopt, verified != u.end() && verified->is_boolean() && verified->get<bool>(),
                      {}};
    if (const auto email = text(u, "email"); !email.isEmpty()) user.email = email;
    if (const auto providers = u.find("providerUserInfo"); providers != u.end() && providers->is_array())
        for (const auto &p : *providers)
            if (p.is_object() && !text(p, "providerId").isEmpty()) user.providerIds.append(text(p, "providerId"));
    return user;
}

QCoro::Task<IdentityUser> RestIdentityClient::signInWith(std::stop_token stop, QByteArray callName, QByteArray body) {
    const auto url = m_endpoints.accountsUrl + QString::fromLatin1("/accounts:") + QString::fromLatin1(callName);
    const auto answer = parse(co_await call(stop, url, std::move(body), kJson));
    // A provider sign-in for an address that already has an account of another kind is answered
    // without tokens: the user has to sign in the way that account was made.
    if (const auto confirm = answer.find("needConfirmation");
        confirm != answer.end() && confirm->is_boolean() && confirm->get<bool>())
        throw IdentityError(code::emailAlreadyInUse, "NEED_CONFIRMATION");
    // A refusal can also arrive with status 200, which call lets through, so the answer itself has
    // to be searched for an error before its tokens are read.
    if (const auto message = text(answer, "errorMessage"); !message.isEmpty())
        throw IdentityError(codeForServiceError(message), message);
    Session session{text(answer, "idToken"), m_clock.wallTime() + lifetime(text(answer, "expiresIn")),
                    text(answer, "refreshToken")};
    if (session.idToken.isEmpty() || session.refreshToken.isEmpty())
        throw IdentityError(code::internalError, "The identity service sent no tokens.");
    // The sign-in answer is used for its tokens alone; the user's facts come from this second
    // call. Nothing is adopted until it succeeds, so a failure in between leaves the previous user
    // and session as they were.
    const auto lookupUrl = m_endpoints.accountsUrl + QString::fromLatin1("/accounts:lookup");
    auto user = userOf(co_await call(stop, lookupUrl, idTokenBody(session.idToken), kJson));
    adopt(user, std::move(session));
    co_return user;
}

QCoro::Task<IdentityUser> RestIdentityClient::createUser(std::stop_token stop, QString email, QString password) {
    // An empty password never leaves the client; the service would refuse it anyway.
    if (password.isEmpty()) throw IdentityError(code::weakPassword, "MISSING_PASSWORD");
    const QByteArray callName("signUp");
    auto user = co_await signInWith(stop, callName, passwordBody(email, password));
    co_return user;
}

QCoro::Task<IdentityUser> RestIdentityClient::signIn(std::stop_token stop, QString email, QString password) {
    if (password.isEmpty()) throw IdentityError(code::wrongPassword, "MISSING_PASSWORD");
    const QByteArray callName("signInWithPassword");
    auto user = co_await signInWith(stop, callName, passwordBody(email, password));
    co_return user;
}

// A credential for "password" takes the e-mail overload, with its check for an empty password;
// every other provider id goes to the provider sign-in.
QCoro::Task<IdentityUser> RestIdentityClient::signIn(std::stop_token stop, ProviderCredential credential) {
    if (credential.providerId == QStringLiteral("password")) {
        auto user = co_await signIn(stop, credential.email, credential.password);
        co_return user;
    }
    const QByteArray callName("signInWithIdp");
    auto user = co_await signInWith(stop, callName, idpBody(credential));
    co_return user;
}

QCoro::Task<> RestIdentityClient::reauthenticate(std::stop_token stop, ProviderCredential credential) {
    if (!m_user) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // Copies taken before signIn, which on success overwrites both members and the keychain item.
    // `previous` holds a session whenever m_user is set.
    const auto expected = *m_user;
    const auto previous = m_session;
    const auto user = co_await signIn(stop, std::move(credential));
    // With "A" signed in and "B" answering, "B" has already been adopted at this point, so "A" and
    // its old session are adopted again before the error is thrown. If the uid matches, the new
    // session simply stays.
    if (user.uid != expected.uid) {
        // Another account answered: keep the one that was signed in.
        adopt(expected, *previous);
        throw IdentityError(code::userMismatch, "USER_MISMATCH");
    }
}

void RestIdentityClient::signOut() {
    // The keychain comes first: if the removal fails, this throws with the user still signed in,
    // instead of appearing signed out and returning at the next start. A missing item is fine, as
    // persist may have failed to store one.
    const auto status = m_keychain.remove(keychain::KeychainPlace::Primary, kKeychainService, kKeychainAccount);
    if (status != keychain::status::success && status != keychain::status::itemNotFound)
        throw IdentityError(code::keychainError, m_keychain.statusText(status));
    m_user.reset();
    m_session.reset();
}

QCoro::Task<IdentityUser> RestIdentityClient::reloadUser(std::stop_token stop) {
    const auto url = m_endpoints.accountsUrl + QString::fromLatin1("/accounts:lookup");
    const BodyOfToken body = idTokenBody;
    auto user = userOf(co_await callWithToken(stop, url, body));
    // The session is read after the call, because callWithToken may have refreshed it. After a
    // sign-out in the meantime there is none, and the user is returned without being adopted.
    if (m_session) adopt(user, *m_session);
    co_return user;
}

QCoro::Task<> RestIdentityClient::sendEmailVerification(std::stop_token stop, ActionCodeSettings settings) {
    const auto url = m_endpoints.accountsUrl + QString::fromLatin1("/accounts:sendOobCode");
    // The settings are captured by value, as the function may run a second time for the retry.
    const BodyOfToken body = [settings](const QString &token) { return verificationBody(token, settings); };
    co_await callWithToken(stop, url, body);
}

QCoro::Task<QString> RestIdentityClient::idToken(std::stop_token stop, bool forceRefresh) {
    if (!m_user || !m_session) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // A token that expires at 12:00 is handed out until just before 11:55; from then on it is
    // refreshed, so that it does not run out on its way. An empty token, as after restore or a
    // refusal, goes to the refresh too.
    if (!forceRefresh && !m_session->idToken.isEmpty() && m_clock.wallTime() + kRefreshMargin < m_session->expiresAt)
        co_return QString(m_session->idToken);
    // Remembered because the user may sign out, or another may sign in, while the refresh is
    // pending. Both checks against it below keep this answer from touching someone else's session.
    const auto uid = m_user->uid;
    QByteArray answerBytes;
    try {
        answerBytes = co_await call(stop, m_endpoints.tokenUrl, refreshBody(m_session->refreshToken), kForm);
    } catch (const IdentityError &e) {
        // The service no longer knows this session: the user is signed out here as well.
        if (e.code() == code::invalidUserToken || e.code() == code::userNotFound || e.code() == code::userDisabled ||
            e.code() == code::userTokenExpired) {
            if (m_user && m_user->uid == uid) signOut();
        }
        // The caller still gets the original error. Other codes, such as networkError, leave the
        // user signed in, so a later call can try again.
        throw;
    }
    const auto answer = parse(answerBytes);
    Session session{text(answer, "id_token"), m_clock.wallTime() + lifetime(text(answer, "expires_in")),
                    text(answer, "refresh_token")};
    if (session.idToken.isEmpty()) throw IdentityError(code::internalError, "The identity service sent no token.");
    if (!m_user || m_user->uid != uid) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // The answer need not bring a new refresh token; the current one then stays in use, for
    // without it the next refresh could not be made.
    if (session.refreshToken.isEmpty()) session.refreshToken = m_session->refreshToken;
    // adopt takes its arguments by value, so `session` is still whole for the return below.
    adopt(*m_user, session);
    co_return session.idToken;
}

// Needs a signed-in user for the ID token, so it has to come before deleteUser, which ends the
// session.
QCoro::Task<> RestIdentityClient::revokeAppleToken(std::stop_token stop, QString authorizationCode,
                                                   QString redirectUri) {
    const auto url = m_endpoints.accountsV2Url + QString::fromLatin1("/accounts:revokeToken");
    const BodyOfToken body = [authorizationCode, redirectUri](const QString &token) {
        return revokeBody(token, authorizationCode, redirectUri);
    };
    co_await callWithToken(stop, url, body);
}

QCoro::Task<> RestIdentityClient::deleteUser(std::stop_token stop) {
    const auto url = m_endpoints.accountsUrl + QString::fromLatin1("/accounts:delete");
    const BodyOfToken body = idTokenBody;
    // The local sign-out follows only once the service has deleted the account; if the call
    // throws, the user normally stays signed in and can try again.
    co_await callWithToken(stop, url, body);
    signOut();
}

// The one way in which a new user or session takes effect after construction. Both comparisons
// have to come before the moves, which overwrite the old values. A refresh that brings only a new
// ID token changes neither, and so costs no keychain write.
void RestIdentityClient::adopt(IdentityUser user, Session session) {
    const bool refreshChanged = !m_session || m_session->refreshToken != session.refreshToken;
    const bool userChanged = !m_user || *m_user != user;
    m_user = std::move(user);
    m_session = std::move(session);
    if (refreshChanged || userChanged) persist();
}

// The user and its refresh token in one keychain item; a failure only costs the next start
// its signed-in user, so it is logged and the session goes on.
void RestIdentityClient::persist() {
    Json providers = Json::array();
    for (const auto &p : m_user->providerIds) providers.push_back(p.toStdString());
    Json item{{"uid", m_user->uid.toStdString()},
              {"emailVerified", m_user->emailVerified},
              {"providerIds", providers},
              {"refreshToken", m_session->refreshToken.toStdString()}};
    if (m_user->email) item["email"] = m_user->email->toStdString();
    const auto bytes = QByteArray::fromStdString(item.dump());
    // Update is tried first because an item usually exists; on the first sign-in it reports
    // itemNotFound and the item is added instead.
    auto status = m_keychain.update(keychain::KeychainPlace::Primary, kKeychainService, kKeychainAccount, bytes);
    if (status == keychain::status::itemNotFound)
        status = m_keychain.add(keychain::KeychainPlace::Primary, kKeychainService, kKeychainAccount, bytes);
    if (status != keychain::status::success)
        qCWarning(log::hostAccount, "Could not keep the signed-in user in the keychain (status %d)", status);
}

void RestIdentityClient::restore() {
    const auto result = m_keychain.read(keychain::KeychainPlace::Primary, kKeychainService, kKeychainAccount);
    if (result.status == keychain::status::itemNotFound) return;
    if (result.status != keychain::status::success) {
        qCWarning(log::hostAccount, "Could not read the signed-in user from the keychain (status %d)", result.status);
        return;
    }
    const auto item = Json::parse(result.data.begin(), result.data.end(), nullptr, false);
    // Both are required: the uid tells whose session it is, and without the refresh token no ID
    // token could be fetched. An unreadable item is left where it is, and the next persist
    // overwrites it.
    if (!item.is_object() || text(item, "uid").isEmpty() || text(item, "refreshToken").isEmpty()) {
        qCWarning(log::hostAccount, "The signed-in user in the keychain is unreadable");
        return;
    }
    IdentityUser user{text(item, "uid"), std::nullopt, item.value("emailVerified", false), {}};
    if (const auto email = text(item, "email"); !email.isEmpty()) user.email = email;
    if (const auto providers = item.find("providerIds"); providers != item.end() && providers->is_array())
        for (const auto &p : *providers)
            if (p.is_string()) user.providerIds.append(QString::fromStdString(p.get<std::string>()));
    m_user = std::move(user);
    // An empty ID token and an expiry at the epoch make the first idToken call refresh, which also
    // shows whether the service still accepts the session.
    m_session = Session{{}, {}, text(item, "refreshToken")};
}

}  // namespace tolvan::identity

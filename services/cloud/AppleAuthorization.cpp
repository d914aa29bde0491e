/*
 * Runs a sign-in in the shape of Sign in with Apple: a consent page in the browser, a signed ID
 * token with a one-time code, and a redirect that hands both to the application. The consent form
 * posts to decide, whose page posts itself to the callback route, where relayToApplication turns
 * the fields into the application's URL. Later, verify checks such an ID token and revoke uses up
 * the code. The pending codes link decide with revoke, and the redirect URI that addRoutes sets
 * must be in place before requests or codes are checked.
 */
#include "AppleAuthorization.h"

#include "TokenSigner.h"

#include "httpd/HttpRoutes.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QRandomGenerator>
#include <QUrl>

#include <array>

namespace tolvan::cloud {
namespace {

using Json = nlohmann::json;

// Both lifetimes are in seconds, like now(). A token issued at 1000 is refused by verify from 1600
// on, while a code issued then is still accepted by revoke at 1300 and refused from 1301.
constexpr qint64 kTokenLifetime = 10 * 60;
constexpr qint64 kCodeLifetime = 5 * 60;
const QString kCallbackUrl = QStringLiteral("com.dovrel.tolvanremote.auth://apple-sign-in");
// What the application's callback URL may carry, in the order it is written.
constexpr std::array kRelayed{"state", "code", "id_token", "user", "error"};

qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

// The hex digits are lower case, which matters because verify compares them as text with the nonce
// claim.
std::string sha256Hex(const QByteArray &bytes) {
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().toStdString();
}

// Eight 32-bit words from the system's secure generator give 256 bits, written as 43 characters
// that need no escaping in a URL.
QString randomCode() {
    std::array<quint32, 8> words{};
    QRandomGenerator::system()->fillRange(words.data(), static_cast<qsizetype>(words.size()));
    return QString::fromLatin1(QByteArray(reinterpret_cast<const char *>(words.data()), sizeof words)
                                   .toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

// A missing key and an empty value both come back as an empty string; a caller that must tell them
// apart has to ask hasQueryItem first.
QString value(const QUrlQuery &query, const char *key) {
    return query.queryItemValue(QString::fromLatin1(key), QUrl::FullyDecoded);
}

// A posted form: "+" stands for a space there, a literal plus comes as "%2B".
QUrlQuery formOf(const QByteArray &body) { return QUrlQuery(QString::fromUtf8(body).replace('+', ' ')); }

// Only the title is escaped here; `inner` goes in as markup, so callers must escape any request
// text in it. Passing both to one arg() call keeps a "%1" or "%2" inside the title from being
// replaced in turn.
QByteArray page(const QString &title, const QString &inner) {
    return QStringLiteral("<!doctype html><html><head><meta charset=\"utf-8\"><title>%1</title></head>"
                          "<body><h1>%1</h1>%2</body></html>")
        .arg(title.toHtmlEscaped(), inner)
        .toUtf8();
}

// Escaping covers double quotes too, so a value taken from the request cannot end the attribute
// early.
QString hidden(const QString &name, const QString &text) {
    return QStringLiteral("<input type=\"hidden\" name=\"%1\" value=\"%2\">")
        .arg(name.toHtmlEscaped(), text.toHtmlEscaped());
}

// Pages and redirects can carry codes and tokens, hence "no-store" on each response.
httpd::HttpResponse toResponse(int status, const QByteArray &html, const QByteArray &location) {
    httpd::HttpResponse response{status, {{"Content-Type", "text/html; charset=utf-8"}}, html.toStdString()};
    if (!location.isEmpty()) response.headers.emplace_back("Location", location.toStdString());
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

}  // namespace

AppleAuthorization::AppleAuthorization(const TokenSigner &signer, AppleSettings settings)
    : m_signer(signer), m_settings(std::move(settings)) {}

// The handlers for "/auth/authorize" capture `this`, so the object must outlive the routes. Only
// posted bodies go through formOf; the GET query is parsed as it stands, with a "+" left alone.
void AppleAuthorization::addRoutes(httpd::HttpRoutes &routes, const QString &publicBaseUrl) {
    m_redirectUri = publicBaseUrl + QStringLiteral("/appleSignInCallback");
    const auto respond = [](const Answer &a) { return toResponse(a.status, a.html, a.location); };
    routes.add("GET", "/auth/authorize", [this, respond](const httpd::HttpRequest &request) {
        return respond(consentPage(QUrlQuery(QString::fromStdString(request.query))));
    });
    routes.add("POST", "/auth/authorize", [this, respond](const httpd::HttpRequest &request) {
        return respond(decide(formOf(QByteArray::fromStdString(request.body))));
    });
    routes.add("POST", "/appleSignInCallback", [respond](const httpd::HttpRequest &request) {
        return respond(relayToApplication(formOf(QByteArray::fromStdString(request.body))));
    });
}

// Returns an empty string for a valid request, otherwise the first error found. The comparisons
// are exact: "id_token code" as response type is refused, though it names the same two parts. The
// scope is not checked.
QString AppleAuthorization::requestError(const QUrlQuery &query) const {
    if (value(query, "client_id") != m_settings.clientId) return QStringLiteral("invalid_client");
    if (value(query, "redirect_uri") != m_redirectUri) return QStringLiteral("invalid_redirect_uri");
    if (value(query, "response_type") != QStringLiteral("code id_token") ||
        value(query, "response_mode") != QStringLiteral("form_post") || value(query, "state").isEmpty() ||
        value(query, "nonce").isEmpty())
        return QStringLiteral("invalid_request");
    return {};
}

AppleAuthorization::Answer AppleAuthorization::consentPage(const QUrlQuery &query) const {
    // A request that is not this client's is answered here, never sent on to a redirect URI.
    if (const auto error = requestError(query); !error.isEmpty())
        return {400, page("Sign in with Apple", QStringLiteral("<p>The request is invalid (%1).</p>").arg(error)), {}};
    // The request travels through the browser in hidden fields instead of being stored here, which
    // is why decide runs requestError on the posted form again.
    QString fields;
    for (const char *key : {"client_id", "redirect_uri", "response_type", "response_mode", "scope", "state", "nonce"})
        fields += hidden(QString::fromLatin1(key), value(query, key));
    return {200,
            page("Sign in with Apple",
                 QStringLiteral("<form method=\"post\" action=\"/auth/authorize\">%1"
                                "<p><label>Apple ID <input type=\"email\" name=\"email\"></label></p>"
                                "<p><label>First name <input name=\"firstName\"></label> "
                                "<label>Last name <input name=\"lastName\"></label></p>"
                                "<p><button name=\"decision\" value=\"consent\">Continue</button> "
                                "<button name=\"decision\" value=\"cancel\">Cancel</button></p></form>")
                     .arg(fields)),
            {}};
}

AppleAuthorization::Answer AppleAuthorization::decide(const QUrlQuery &form) {
    if (const auto error = requestError(form); !error.isEmpty())
        return {400, page("Sign in with Apple", QStringLiteral("<p>The request is invalid (%1).</p>").arg(error)), {}};
    // Expired codes are dropped only here, on the next valid form, so revoke still has to check
    // the expiry itself.
    std::erase_if(m_codes, [](const auto &c) { return c.second.second < now(); });
    std::map<QString, QString> answer{{"state", value(form, "state")}};
    const auto email = value(form, "email").trimmed().toLower();
    // Cancel is tested before the address, so it works with the email field left empty.
    if (value(form, "decision") == QStringLiteral("cancel")) {
        answer["error"] = QStringLiteral("user_cancelled_authorize");
    } else if (value(form, "decision") != QStringLiteral("consent") || !email.contains('@')) {
        answer["error"] = QStringLiteral("invalid_request");
    } else {
        const auto subject = "apple." + sha256Hex(email.toUtf8()).substr(0, 24);
        const auto code = randomCode();
        m_codes[code.toStdString()] = {subject, now() + kCodeLifetime};
        // One clock reading serves all three time claims, so "exp" is exactly kTokenLifetime after
        // "iat".
        const auto issued = now();
        answer["code"] = code;
        answer["id_token"] = QString::fromLatin1(m_signer.sign({{"iss", m_settings.issuer.toStdString()},
                                                               {"aud", m_settings.clientId.toStdString()},
                                                               {"sub", subject},
                                                               {"iat", issued},
                                                               {"exp", issued + kTokenLifetime},
                                                               {"auth_time", issued},
                                                               {"nonce", value(form, "nonce").toStdString()},
                                                               {"nonce_supported", true},
                                                               {"email", email.toStdString()},
                                                               {"email_verified", true}}));
        // The name comes only with a user's first authorisation, as the real service sends it.
        if (m_knownSubjects.insert(subject).second) {
            // Empty name fields are left out, and with both empty the user object holds just the
            // email.
            Json name = Json::object();
            if (const auto first = value(form, "firstName"); !first.isEmpty()) name["firstName"] = first.toStdString();
            if (const auto last = value(form, "lastName"); !last.isEmpty()) name["lastName"] = last.toStdString();
            Json user{{"email", email.toStdString()}};
            if (!name.empty()) user["name"] = name;
            answer["user"] = QString::fromStdString(user.dump());
        }
    }
    QString fields;
    for (const auto &[key, text] : answer) fields += hidden(key, text);
    // A refusal or cancellation also answers 200 with this form, since the error has to reach the
    // application through the callback. The script submits the form at once; the button serves
    // browsers without scripting.
    return {200,
            page("Sign in with Apple",
                 QStringLiteral("<form method=\"post\" action=\"%1\">%2<noscript><button>Continue</button></noscript>"
                                "</form><script>document.forms[0].submit()</script>")
                     .arg(m_redirectUri.toHtmlEscaped(), fields)),
            {}};
}

// Fields outside kRelayed are dropped. One that is present but empty is still passed on, as
// "key=".
AppleAuthorization::Answer AppleAuthorization::relayToApplication(const QUrlQuery &form) {
    QByteArray fragment;
    for (const char *key : kRelayed) {
        if (!form.hasQueryItem(QString::fromLatin1(key))) continue;
        if (!fragment.isEmpty()) fragment += '&';
        fragment += QByteArray(key) + '=' + QUrl::toPercentEncoding(value(form, key));
    }
    const auto location = kCallbackUrl.toUtf8() + '#' + fragment;
    // Status 303 makes the browser follow the posted form with a GET of the application's URL.
    return {303, page("Sign in with Apple", QStringLiteral("<p>You can return to Tolvan Remote.</p>")), location};
}

// Returns the claims only when every check passes; a token without an expiry or with an empty
// subject is refused like an expired one.
std::optional<Json> AppleAuthorization::verify(const std::string &idToken, const std::string &rawNonce) const {
    auto claims = m_signer.verify(QByteArray::fromStdString(idToken));
    if (!claims || claimText(*claims, "iss") != m_settings.issuer.toStdString() ||
        claimText(*claims, "aud") != m_settings.clientId.toStdString() || !claimSeconds(*claims, "exp") ||
        *claimSeconds(*claims, "exp") <= now() || claimText(*claims, "sub").empty())
        return std::nullopt;
    // The token holds the nonce as the authorisation request gave it, so the client must send the
    // hash there and the raw value here. For the raw nonce "abc" the claim has to start with
    // "ba7816bf".
    if (rawNonce.empty() || claimText(*claims, "nonce") != sha256Hex(QByteArray::fromStdString(rawNonce)))
        return std::nullopt;
    return claims;
}

// A code works once, and only for the subject it was issued to. A failed call leaves it in place,
// so a wrong subject does not use it up.
bool AppleAuthorization::revoke(const std::string &code, const std::string &subject, const std::string &redirectUri) {
    if (redirectUri != m_redirectUri.toStdString()) return false;
    const auto it = m_codes.find(code);
    if (it == m_codes.end() || it->second.first != subject || it->second.second < now()) return false;
    m_codes.erase(it);
    return true;
}

}  // namespace tolvan::cloud

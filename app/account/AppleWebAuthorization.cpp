/*
 * Supplies the pieces of a web sign in with Apple: endpoints, random state and nonce strings, the
 * authorisation URL, and readers for what comes back. randomString makes a raw value from an
 * injected generator. For the nonce, nonceHash turns it into the form appleAuthorizationUrl puts
 * in the query, so the raw text has to be kept for later comparison. appleCallbackParameters
 * splits the callback into decoded items, and fullNameFromUserText reads a name from JSON text.
 * The functions share no state.
 */
#include "account/AppleWebAuthorization.h"

#include "CloudSettings.h"

#include <QCryptographicHash>
#include <QUrlQuery>

#include <nlohmann/json.hpp>

#include <array>
#include <cerrno>
#include <system_error>

#include <sys/random.h>

namespace tolvan::account {
namespace {

// With a 64-character alphabet each character carries 6 bits, so 32 of them hold 192 bits.
constexpr int kRandomLength = 32;
constexpr std::size_t kDrawBytes = 16;

// The path needs its leading slash, because a URL with an authority and a relative path is
// invalid. StrictMode makes a malformed authority yield an invalid URL instead of a silently
// corrected one, and appleAuthorizationUrl then answers none.
QUrl httpsUrl(const char *authority, const QString &path) {
    QUrl url;
    url.setScheme(QStringLiteral("https"));
    url.setAuthority(QString::fromUtf8(authority), QUrl::StrictMode);
    url.setPath(path);
    return url;
}

// Reads the optional string `key` of `name`, trimmed and empty as none; false when it is there
// but not a string, so that the payload does not decode.
bool readName(const nlohmann::json &name, const char *key, std::optional<QString> &out) {
    // An explicit null counts as absent, so it leaves `out` unset without rejecting the payload.
    const auto it = name.find(key);
    if (it == name.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    auto text = QString::fromStdString(it->get<std::string>()).trimmed();
    if (!text.isEmpty()) out = std::move(text);
    return true;
}

}  // namespace

AppleSignInEndpoints AppleSignInEndpoints::ofBuild() {
    return {httpsUrl(settings::kAppleSignInHost, QStringLiteral("/auth/authorize")),
            httpsUrl(settings::kAppleCallbackHost, QStringLiteral("/appleSignInCallback"))};
}

// getrandom may deliver fewer bytes than asked for, so the loop continues behind the part already
// filled. A call interrupted by a signal is repeated; any other error is returned as its errno
// value, and the buffer may then be partly filled.
int systemSecureRandom(std::span<std::uint8_t> bytes) {
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const auto got = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        filled += static_cast<std::size_t>(got);
    }
    return 0;
}

// Each kept byte is an index into the alphabet, and dropping the larger ones keeps all characters
// equally likely. With 64 characters, byte 10 selects the eleventh one and byte 200 is discarded;
// about a quarter of the bytes survive, so expect around eight draws. The alphabet must not be
// empty, or the loop would never end.
QString randomString(const SecureRandom &random, QStringView alphabet) {
    QString text;
    while (text.size() < kRandomLength) {
        std::array<std::uint8_t, kDrawBytes> bytes{};
        // The status is checked before any byte is used, so a failed draw cannot contribute the
        // buffer's initial zeros.
        if (const int status = random(bytes); status != 0)
            throw std::system_error(status, std::system_category(), "secure random bytes");
        for (const auto byte : bytes) {
            if (text.size() == kRandomLength) break;
            if (byte < alphabet.size()) text.append(alphabet[byte]);
        }
    }
    return text;
}

// The digest's 32 bytes become 64 ASCII digits, so the Latin-1 conversion loses nothing.
QString nonceHash(const QString &rawNonce) {
    return QString::fromLatin1(QCryptographicHash::hash(rawNonce.toUtf8(), QCryptographicHash::Sha256).toHex());
}

std::optional<QUrl> appleAuthorizationUrl(const AppleSignInEndpoints &endpoints, const QString &state,
                                          const QString &hashedNonce) {
    if (!endpoints.authorizationEndpoint.isValid() || endpoints.authorizationEndpoint.host().isEmpty() ||
        !endpoints.redirectUri.isValid())
        return std::nullopt;
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("client_id"), kAppleClientId);
    query.addQueryItem(QStringLiteral("redirect_uri"), endpoints.redirectUri.toString(QUrl::FullyEncoded));
    query.addQueryItem(QStringLiteral("response_type"), QStringLiteral("code id_token"));
    // Apple requires form_post when name or email is requested; the answer is then posted to the
    // redirect URI.
    query.addQueryItem(QStringLiteral("response_mode"), QStringLiteral("form_post"));
    query.addQueryItem(QStringLiteral("scope"), QStringLiteral("name email"));
    query.addQueryItem(QStringLiteral("state"), state);
    query.addQueryItem(QStringLiteral("nonce"), hashedNonce);
    auto url = endpoints.authorizationEndpoint;
    url.setQuery(query);
    if (!url.isValid()) return std::nullopt;
    return url;
}

// Items are split while still percent-encoded and decoded afterwards, so an encoded separator
// stays part of its value. The fragment "state=a%26b&code=x=y&flag" gives state "a&b" and code
// "x=y", cut at the first equals sign, and no entry for flag.
std::map<QString, QString> appleCallbackParameters(const QUrl &callback) {
    auto text = callback.fragment(QUrl::FullyEncoded);
    if (text.isEmpty()) text = callback.query(QUrl::FullyEncoded);
    std::map<QString, QString> parameters;
    for (const auto &item : text.split(QLatin1Char('&'), Qt::SkipEmptyParts)) {
        const auto equals = item.indexOf(QLatin1Char('='));
        if (equals < 0) continue;  // an item without a value
        const auto decode = [](QStringView part) { return QUrl::fromPercentEncoding(part.toUtf8()); };
        parameters[decode(QStringView(item).left(equals))] = decode(QStringView(item).mid(equals + 1));
    }
    return parameters;
}

std::optional<PersonName> fullNameFromUserText(const QString &text) {
    const auto bytes = text.toUtf8();
    // With exceptions switched off, malformed or empty text gives a discarded value, which the
    // is_object test below rejects.
    const auto payload = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (!payload.is_object()) return std::nullopt;
    const auto name = payload.find("name");
    if (name == payload.end() || name->is_null()) return std::nullopt;
    PersonName person;
    // A name part of the wrong type rejects the whole name, even when the other part is readable.
    // A blank part is merely left out: firstName " Ann " with lastName "" gives the given name
    // "Ann" and no family name.
    if (!name->is_object() || !readName(*name, "firstName", person.givenName) ||
        !readName(*name, "lastName", person.familyName))
        return std::nullopt;
    if (!person.givenName && !person.familyName) return std::nullopt;
    return person;
}

}  // namespace tolvan::account

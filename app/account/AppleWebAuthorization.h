#pragma once
#include <QString>
#include <QStringView>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>

namespace tolvan::account {

// A person's name as Apple reports it on a first authorisation.
struct PersonName {
    std::optional<QString> givenName;
    std::optional<QString> familyName;
    friend bool operator==(const PersonName &, const PersonName &) = default;
};

// The outcome of one Apple web authorisation.
struct AppleWebAuthorizationResult {
    QString idToken;
    QString authorizationCode;
    QString rawNonce;
    std::optional<PersonName> fullName;
};

// Where the authorisation goes: Apple's "/auth/authorize" and the account service's
// "/appleSignInCallback", both over HTTPS.
struct AppleSignInEndpoints {
    QUrl authorizationEndpoint;
    QUrl redirectUri;
    // The endpoints of this build's settings.
    static AppleSignInEndpoints ofBuild();
};

inline const QString kAppleClientId = QStringLiteral("com.dovrel.tolvanremote.signin");
inline const QString kAppleCallbackScheme = QStringLiteral("com.dovrel.tolvanremote.auth");
inline const QString kNonceAlphabet = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVXYZabcdefghijklmnopqrstuvwxyz-._");
inline const QString kStateAlphabet = QStringLiteral("0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_-");

// Fills the buffer with secure random bytes; 0 on success, else the system's status.
using SecureRandom = std::function<int(std::span<std::uint8_t>)>;
// The kernel's generator (getrandom).
int systemSecureRandom(std::span<std::uint8_t> bytes);

// 32 characters of the 64-character `alphabet`, from 16-byte draws of `random` in which bytes of
// 64 and above are discarded. Fails with std::system_error carrying the generator's status.
QString randomString(const SecureRandom &random, QStringView alphabet);
// SHA-256 of the nonce's UTF-8 bytes in lower-case hexadecimal.
QString nonceHash(const QString &rawNonce);
// The authorisation URL with its query in the fixed order; none when it cannot be formed.
std::optional<QUrl> appleAuthorizationUrl(const AppleSignInEndpoints &endpoints, const QString &state,
                                          const QString &hashedNonce);
// The callback URL's parameters: its fragment when not empty, else its query; items without a
// value are skipped, a later item replaces an earlier one, and "+" stays a plus sign.
std::map<QString, QString> appleCallbackParameters(const QUrl &callback);
// The name in the "user" JSON text, or none when it does not decode or both names are blank.
std::optional<PersonName> fullNameFromUserText(const QString &text);

}  // namespace tolvan::account

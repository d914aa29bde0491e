#pragma once
#include <QString>

#include <stdexcept>

namespace tolvan::identity {

// Codes of the identity service's own error domain; callers map them to their texts.
namespace code {
inline constexpr int invalidCredential = 17004;
inline constexpr int userDisabled = 17005;
inline constexpr int operationNotAllowed = 17006;
inline constexpr int emailAlreadyInUse = 17007;
inline constexpr int invalidEmail = 17008;
inline constexpr int wrongPassword = 17009;
inline constexpr int tooManyRequests = 17010;
inline constexpr int userNotFound = 17011;
inline constexpr int requiresRecentLogin = 17014;
inline constexpr int invalidUserToken = 17017;
inline constexpr int networkError = 17020;
inline constexpr int userTokenExpired = 17021;
inline constexpr int invalidApiKey = 17023;  // the key is missing, unknown or not for this service
inline constexpr int userMismatch = 17024;   // re-authenticated as another user
inline constexpr int credentialAlreadyInUse = 17025;
inline constexpr int weakPassword = 17026;
inline constexpr int invalidMessagePayload = 17031;
inline constexpr int invalidSender = 17032;
inline constexpr int invalidRecipientEmail = 17033;
inline constexpr int missingEmail = 17034;
inline constexpr int keychainError = 17995;
inline constexpr int internalError = 17999;
}  // namespace code

// A failure of the identity service or its client, with its numeric code.
class IdentityError : public std::runtime_error {
public:
    IdentityError(int code, const QString &description);
    int code() const { return m_code; }

private:
    int m_code;
};

// The code for an error message that the service answered with: its name ("EMAIL_EXISTS", or the
// name before " : " in "WEAK_PASSWORD : ..."), or one of the texts the service's front end
// refuses a request with ("The request is missing a valid API key."); internalError for a
// message it does not know.
int codeForServiceError(const QString &message);

// Whether `code` is one of the codes above, which this client can answer with.
bool isKnownCode(int code);

}  // namespace tolvan::identity

/*
 * Turns the identity service's textual error messages into the numeric codes that IdentityError
 * carries to callers. A message is first compared whole with a few known sentences, then by its
 * first word with a table of names; whatever matches neither becomes internalError. A separate set
 * answers whether a number is one of the defined codes.
 */
#include "identity/IdentityError.h"

#include <map>
#include <set>

namespace tolvan::identity {

// The description is kept as UTF-8 in the runtime_error base, so what() returns it.
IdentityError::IdentityError(int code, const QString &description)
    : std::runtime_error(description.toStdString()), m_code(code) {}

int codeForServiceError(const QString &message) {
    // Refusals of the API's front end come as sentences, not as names.
    static const std::map<QString, int> texts{
        {"The request is missing a valid API key.", code::invalidApiKey},
        {"API key not valid. Please pass a valid API key.", code::invalidApiKey},
    };
    // Several names may share one code: EMAIL_NOT_FOUND and USER_NOT_FOUND both give 17011.
    // networkError, userMismatch and keychainError have no name here because the client raises
    // them itself.
    static const std::map<QString, int> names{
        {"INVALID_LOGIN_CREDENTIALS", code::invalidCredential},
        {"INVALID_IDP_RESPONSE", code::invalidCredential},
        {"INVALID_CREDENTIAL", code::invalidCredential},
        {"USER_DISABLED", code::userDisabled},
        {"OPERATION_NOT_ALLOWED", code::operationNotAllowed},
        {"PASSWORD_LOGIN_DISABLED", code::operationNotAllowed},
        {"EMAIL_EXISTS", code::emailAlreadyInUse},
        {"INVALID_EMAIL", code::invalidEmail},
        {"INVALID_PASSWORD", code::wrongPassword},
        {"MISSING_PASSWORD", code::wrongPassword},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", code::tooManyRequests},
        {"EMAIL_NOT_FOUND", code::userNotFound},
        {"USER_NOT_FOUND", code::userNotFound},
        {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", code::requiresRecentLogin},
        {"INVALID_ID_TOKEN", code::invalidUserToken},
        {"MISSING_ID_TOKEN", code::invalidUserToken},
        {"INVALID_REFRESH_TOKEN", code::invalidUserToken},
        {"TOKEN_EXPIRED", code::userTokenExpired},
        {"INVALID_API_KEY", code::invalidApiKey},
        {"API_KEY_INVALID", code::invalidApiKey},
        {"FEDERATED_USER_ID_ALREADY_LINKED", code::credentialAlreadyInUse},
        {"WEAK_PASSWORD", code::weakPassword},
        {"INVALID_MESSAGE_PAYLOAD", code::invalidMessagePayload},
        {"INVALID_SENDER", code::invalidSender},
        {"INVALID_RECIPIENT_EMAIL", code::invalidRecipientEmail},
        {"MISSING_EMAIL", code::missingEmail},
    };
    // Sentences must be tried before the cut below, which would reduce "API key not valid. ..." to
    // "API" and so to internalError.
    if (const auto it = texts.find(message); it != texts.end()) return it->second;
    // "WEAK_PASSWORD : too short" is cut to "WEAK_PASSWORD" and gives 17026; a message without a
    // space stays whole. The lookup is case-sensitive.
    const auto name = message.section(QLatin1Char(' '), 0, 0);
    const auto it = names.find(name);
    return it == names.end() ? code::internalError : it->second;
}

// This set repeats the constants of the header by hand, so a new code has to be added in both
// places. A number in a gap, such as 17012, is not known.
bool isKnownCode(int value) {
    static const std::set<int> known{
        code::invalidCredential,     code::userDisabled,         code::operationNotAllowed,
        code::emailAlreadyInUse,     code::invalidEmail,         code::wrongPassword,
        code::tooManyRequests,       code::userNotFound,         code::requiresRecentLogin,
        code::invalidUserToken,      code::networkError,         code::userTokenExpired,
        code::invalidApiKey,         code::userMismatch,         code::credentialAlreadyInUse,
        code::weakPassword,          code::invalidMessagePayload, code::invalidSender,
        code::invalidRecipientEmail, code::missingEmail,         code::keychainError,
        code::internalError,
    };
    return known.contains(value);
}

}  // namespace tolvan::identity

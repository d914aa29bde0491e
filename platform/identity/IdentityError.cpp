#include "identity/IdentityError.h"

#include <map>

namespace tolvan::identity {

IdentityError::IdentityError(int code, const QString &description)
    : std::runtime_error(description.toStdString()), m_code(code) {}

int codeForServiceError(const QString &message) {
    static const std::map<QString, int> codes{
        {"INVALID_LOGIN_CREDENTIALS", code::invalidCredential},
        {"INVALID_IDP_RESPONSE", code::invalidCredential},
        {"INVALID_CREDENTIAL", code::invalidCredential},
        {"USER_DISABLED", code::userDisabled},
        {"OPERATION_NOT_ALLOWED", code::operationNotAllowed},
        {"PASSWORD_LOGIN_DISABLED", code::operationNotAllowed},
        {"EMAIL_EXISTS", code::emailAlreadyInUse},
        {"INVALID_EMAIL", code::invalidEmail},
        {"INVALID_PASSWORD", code::wrongPassword},
        {"TOO_MANY_ATTEMPTS_TRY_LATER", code::tooManyRequests},
        {"EMAIL_NOT_FOUND", code::userNotFound},
        {"USER_NOT_FOUND", code::userNotFound},
        {"CREDENTIAL_TOO_OLD_LOGIN_AGAIN", code::requiresRecentLogin},
        {"INVALID_ID_TOKEN", code::invalidUserToken},
        {"INVALID_REFRESH_TOKEN", code::invalidUserToken},
        {"TOKEN_EXPIRED", code::userTokenExpired},
        {"WEAK_PASSWORD", code::weakPassword},
        {"INVALID_MESSAGE_PAYLOAD", code::invalidMessagePayload},
        {"INVALID_SENDER", code::invalidSender},
        {"INVALID_RECIPIENT_EMAIL", code::invalidRecipientEmail},
        {"MISSING_EMAIL", code::missingEmail},
    };
    const auto name = message.section(QLatin1Char(' '), 0, 0);
    const auto it = codes.find(name);
    return it == codes.end() ? code::internalError : it->second;
}

}  // namespace tolvan::identity

#include "account/AccountSessionModel.h"

#include "CloudSettings.h"
#include "account/AccountDeletionError.h"
#include "async/Cancelled.h"
#include "defaults/Defaults.h"
#include "identity/IdentityError.h"

#include <map>

namespace tolvan::account {
namespace {

const QString kPendingEmailKey = QStringLiteral("tolvanRemote.pendingVerificationEmail");
const QString kPendingCompletedKey = QStringLiteral("tolvanRemote.pendingVerificationCompleted");
const QString kInvalidEmailText = QStringLiteral("Enter a valid email address.");
const QString kGenericText = QStringLiteral("Something went wrong. Please try again.");

QString normalised(const QString &email) { return email.trimmed().toLower(); }

bool isPasswordUser(const identity::IdentityUser &user) {
    return user.providerIds.contains(QStringLiteral("password"));
}

bool allOf(const QString &text, QLatin1StringView allowed) {
    return std::all_of(text.begin(), text.end(), [&](QChar c) { return c.unicode() < 128 && allowed.contains(c); });
}

}  // namespace

AccountSessionModel::AccountSessionModel(identity::IdentityClient &identity, defaults::Defaults &defaults,
                                         QString continueUrl)
    : m_identity(identity), m_defaults(defaults), m_continueUrl(std::move(continueUrl)) {
    restorePendingVerification();
    applyCurrentUser();
}

QString AccountSessionModel::buildContinueUrl() {
    return QStringLiteral("https://%1/?status=verification-complete").arg(QLatin1String(settings::kIdentityWebHost));
}

bool AccountSessionModel::isValidEmail(const QString &text) {
    const auto email = normalised(text);
    if (email.size() > 254) return false;
    const auto pieces = email.split(QLatin1Char('@'));
    if (pieces.size() != 2) return false;
    const auto &local = pieces[0];
    if (local.isEmpty() || local.size() > 64 || local.startsWith('.') || local.endsWith('.') ||
        local.contains(QStringLiteral("..")) ||
        !allOf(local, QLatin1StringView("abcdefghijklmnopqrstuvwxyz0123456789.!#$%&'*+-/=?^_`{|}~")))
        return false;
    const auto labels = pieces[1].split(QLatin1Char('.'));
    if (labels.size() < 2) return false;
    return std::all_of(labels.begin(), labels.end(), [](const QString &label) {
        return !label.isEmpty() && label.size() <= 63 && !label.startsWith('-') && !label.endsWith('-') &&
               allOf(label, QLatin1StringView("abcdefghijklmnopqrstuvwxyz0123456789-"));
    });
}

QString AccountSessionModel::authFailureMessage(const std::exception &failure) {
    if (const auto *own = dynamic_cast<const AccountDeletionError *>(&failure)) return own->message();
    const auto *error = dynamic_cast<const identity::IdentityError *>(&failure);
    if (!error) return kGenericText;
    namespace code = identity::code;
    static const std::map<int, QString> texts{
        {code::invalidCredential, "Email or password is incorrect."},
        {code::userDisabled, "This account has been disabled."},
        {code::operationNotAllowed, "Email sign in is unavailable right now."},
        {code::emailAlreadyInUse, "An account already exists for this email. Sign in instead."},
        {code::invalidEmail, kInvalidEmailText},
        {code::wrongPassword, "Email or password is incorrect."},
        {code::tooManyRequests, "Too many attempts. Please wait and try again."},
        {code::userNotFound, "Email or password is incorrect."},
        {code::networkError, "Check your internet connection and try again."},
        {code::weakPassword, "Use a stronger password with at least 6 characters."},
        {code::invalidMessagePayload, "We could not send the verification email. Please try again later."},
        {code::invalidSender, "We could not send the verification email. Please try again later."},
        {code::invalidRecipientEmail, kInvalidEmailText},
    };
    const auto it = texts.find(error->code());
    return it == texts.end() ? kGenericText : it->second;
}

void AccountSessionModel::fail(const std::exception &failure) { m_errorMessage.set(authFailureMessage(failure)); }

void AccountSessionModel::signOutIgnoringFailure() {
    try {
        m_identity.signOut();
    } catch (const identity::IdentityError &) {
        // The model's own sign-outs ignore a failure; the outside ones report it.
    }
}

void AccountSessionModel::restorePendingVerification() {
    const auto stored = m_defaults.string(kPendingEmailKey);
    if (!stored || stored->isEmpty()) return;
    m_verificationEmail.set(*stored);
    m_verificationStatus.set(m_defaults.boolean(kPendingCompletedKey).value_or(false) ? EmailVerificationStatus::verified
                                                                                      : EmailVerificationStatus::waiting);
}

void AccountSessionModel::storePendingVerification(const std::optional<QString> &address) {
    if (!address || address->isEmpty()) return;
    const auto email = normalised(*address);
    m_verificationEmail.set(email);
    m_verificationStatus.set(EmailVerificationStatus::waiting);
    m_defaults.setString(kPendingEmailKey, email);
    m_defaults.setBoolean(kPendingCompletedKey, false);
}

void AccountSessionModel::clearPendingVerification() {
    m_verificationEmail.set(std::nullopt);
    m_verificationStatus.set(std::nullopt);
    m_defaults.remove(kPendingEmailKey);
    m_defaults.remove(kPendingCompletedKey);
}

void AccountSessionModel::markEmailVerified(const std::optional<QString> &address) {
    if (address && !address->isEmpty()) m_verificationEmail.set(normalised(*address));
    m_verificationStatus.set(EmailVerificationStatus::verified);
    m_defaults.setBoolean(kPendingCompletedKey, true);
    m_userID.set(std::nullopt);
    m_email.set(std::nullopt);
    signOutIgnoringFailure();
}

void AccountSessionModel::applyCurrentUser() {
    const auto user = m_identity.currentUser();
    if (!user) {
        m_userID.set(std::nullopt);
        m_email.set(std::nullopt);
        return;
    }
    if (isPasswordUser(*user) && !user->emailVerified) {
        storePendingVerification(user->email);
        m_userID.set(std::nullopt);
        m_email.set(std::nullopt);
        return;
    }
    if (isPasswordUser(*user) && m_verificationStatus.value()) {
        markEmailVerified(user->email);
        return;
    }
    clearPendingVerification();
    m_userID.set(user->uid);
    m_email.set(user->email);
}

bool AccountSessionModel::usesAppleSignIn() const {
    const auto user = m_identity.currentUser();
    return user && user->providerIds.contains(QStringLiteral("apple.com"));
}

// Both send the address they validated, trimmed, rather than the text as typed.
bool AccountSessionModel::beginWithValidEmail(const QString &email) {
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    if (!isValidEmail(email)) {
        m_errorMessage.set(kInvalidEmailText);
        return false;
    }
    m_isWorking.set(true);
    return true;
}

void AccountSessionModel::signUp(const QString &email, const QString &password) {
    if (!beginWithValidEmail(email)) return;
    m_tasks.spawn([this, email = email.trimmed(), password](std::stop_token stop) {
        return runSignUp(stop, email, password);
    });
}

QCoro::Task<> AccountSessionModel::runSignUp(std::stop_token stop, QString email, QString password) {
    try {
        const auto user = co_await m_identity.createUser(stop, email, password);
        storePendingVerification(user.email && !user.email->isEmpty() ? user.email : std::optional(email));
        try {
            co_await m_identity.sendEmailVerification(stop, {m_continueUrl, false});
        } catch (const identity::IdentityError &e) {
            fail(e);
            applyCurrentUser();
            m_isWorking.set(false);
            co_return;
        }
        m_noticeMessage.set(QStringLiteral("Verification email sent."));
        applyCurrentUser();
    } catch (const identity::IdentityError &e) {
        fail(e);
    }
    m_isWorking.set(false);
}

void AccountSessionModel::signIn(const QString &email, const QString &password) {
    if (!beginWithValidEmail(email)) return;
    m_tasks.spawn([this, email = email.trimmed(), password](std::stop_token stop) {
        return runSignIn(stop, email, password);
    });
}

QCoro::Task<> AccountSessionModel::runSignIn(std::stop_token stop, QString email, QString password) {
    try {
        auto user = co_await m_identity.signIn(stop, email, password);
        if (isPasswordUser(user) && !user.emailVerified) user = co_await m_identity.reloadUser(stop);
        if (isPasswordUser(user) && !user.emailVerified) {
            storePendingVerification(user.email && !user.email->isEmpty() ? user.email : std::optional(email));
            m_errorMessage.set(QStringLiteral("Verify your email before signing in."));
            applyCurrentUser();
        } else {
            clearPendingVerification();
            applyCurrentUser();
        }
    } catch (const identity::IdentityError &e) {
        fail(e);
    }
    m_isWorking.set(false);
}

void AccountSessionModel::resendVerification() {
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    const auto user = m_identity.currentUser();
    if (!user || !isPasswordUser(*user) ||
        normalised(user->email.value_or(QString())) != normalised(m_verificationEmail.value().value_or(QString()))) {
        m_errorMessage.set(QStringLiteral("Go to sign in to request a new verification link."));
        return;
    }
    m_isWorking.set(true);
    m_tasks.spawn([this](std::stop_token stop) { return runResend(stop); });
}

QCoro::Task<> AccountSessionModel::runResend(std::stop_token stop) {
    try {
        const auto user = co_await m_identity.reloadUser(stop);
        if (user.emailVerified) {
            markEmailVerified(user.email);
        } else {
            co_await m_identity.sendEmailVerification(stop, {m_continueUrl, false});
            const auto address = user.email && !user.email->isEmpty() ? *user.email
                                                                      : m_verificationEmail.value().value_or("your email");
            m_noticeMessage.set(QStringLiteral("A new verification link was sent to %1.").arg(address));
        }
    } catch (const identity::IdentityError &e) {
        fail(e);
    }
    m_isWorking.set(false);
}

void AccountSessionModel::refreshVerificationStatus() {
    if (!m_verificationStatus.value() || !m_identity.currentUser()) return;
    m_tasks.spawn([this](std::stop_token stop) { return runRefresh(stop); });
}

QCoro::Task<> AccountSessionModel::runRefresh(std::stop_token stop) {
    try {
        const auto user = co_await m_identity.reloadUser(stop);
        if (user.emailVerified) markEmailVerified(user.email);
    } catch (const identity::IdentityError &e) {
        fail(e);
    }
}

QString AccountSessionModel::signOut() {
    const auto pending = m_verificationEmail.value();
    signOutIgnoringFailure();
    clearPendingVerification();
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    applyCurrentUser();
    return pending.value_or(QString());
}

}  // namespace tolvan::account

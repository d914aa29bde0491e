/*
 * Turns identity-client operations into the observable state of the sign-in panel. The public
 * calls check their preconditions and spawn a coroutine, which stores its outcome and lets
 * applyCurrentUser decide whether the client's user counts as signed in; userID gets a value
 * nowhere else. A client user may therefore exist while userID is absent, as with an unverified
 * address. The pending verification is kept both in observables and in the defaults. Account
 * deletion is awaited by its caller instead and runs in a fixed order: re-authentication, service
 * request, removal of local credentials.
 */
#include "account/AccountSessionModel.h"

#include "CloudSettings.h"
#include "account/AccountDeletionError.h"
#include "account/AccountService.h"
#include "account/AppleWebSignInCancellation.h"
#include "account/CredentialStore.h"
#include "async/Cancelled.h"
#include "defaults/Defaults.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "identity/IdentityError.h"
#include "webauth/WebAuthError.h"
#include "webauth/WebAuthSession.h"

#include <QLoggingCategory>

#include <nlohmann/json.hpp>

#include <map>

namespace tolvan::account {
namespace {

// The two keys form one record. The completed flag is read only when an address is stored, and an
// address without a flag counts as still waiting.
const QString kPendingEmailKey = QStringLiteral("tolvanRemote.pendingVerificationEmail");
const QString kPendingCompletedKey = QStringLiteral("tolvanRemote.pendingVerificationCompleted");
const QString kInvalidEmailText = QStringLiteral("Enter a valid email address.");
const QString kGenericText = QStringLiteral("Something went wrong. Please try again.");
const QString kSignInAgainText = QStringLiteral("Sign in again before deleting your account.");
const QString kNotAcceptedText = QStringLiteral("Account deletion was not accepted. Please retry.");
using namespace std::chrono_literals;
constexpr auto kDeletionTimeout = 30s;

Q_LOGGING_CATEGORY(accountLog, "tolvan.account")

QString normalised(const QString &email) { return email.trimmed().toLower(); }

bool isPasswordUser(const identity::IdentityUser &user) {
    return user.providerIds.contains(QStringLiteral("password"));
}

// The user closed the Apple page or cancelled on it: nothing is shown.
bool isUserCancel(const std::exception &failure) {
    // A cancel on Apple's page arrives as an error parameter in the callback and becomes the first
    // type; an ended web session reports the second. Both have to be recognised for the flow to
    // end silently.
    if (dynamic_cast<const AppleWebSignInCancellation *>(&failure)) return true;
    const auto *web = dynamic_cast<const webauth::WebAuthError *>(&failure);
    return web && web->code() == webauth::code::canceledLogin;
}

// The raw nonce goes along because the authorisation URL carried only its hash: the verifier can
// hash it again and compare the result with the nonce inside the ID token. The names stay unset
// when the authorisation brought none.
identity::ProviderCredential appleCredential(const AppleWebAuthorizationResult &result) {
    identity::ProviderCredential credential;
    credential.providerId = QStringLiteral("apple.com");
    credential.idToken = result.idToken;
    credential.rawNonce = result.rawNonce;
    if (result.fullName) {
        credential.givenName = result.fullName->givenName;
        credential.familyName = result.fullName->familyName;
    }
    return credential;
}

// The account service's answer: a JSON object whose string values are read; values of other
// types are left aside, so that a confirmation with extra members still counts.
struct DeletionAnswer {
    std::optional<QString> status;
    std::optional<QString> reason;
};

DeletionAnswer readDeletionAnswer(const QByteArray &body) {
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is no
    // object. The answer then stays empty and requestDeletion treats the deletion as not
    // confirmed.
    const auto json = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
    DeletionAnswer answer;
    if (!json.is_object()) return answer;
    const auto text = [&](const char *key) -> std::optional<QString> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_string()) return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    answer.status = text("status");
    answer.reason = text("reason");
    return answer;
}

http::HttpRequest deletionRequest(const QUrl &base, const QString &idToken) {
    http::HttpRequest request;
    request.method = QByteArray("DELETE");
    request.url = accountServiceURL(base, u"v1/me").toString(QUrl::FullyEncoded);
    request.headers.emplace_back(QByteArray("Authorization"), QByteArray("Bearer ") + idToken.toUtf8());
    request.timeout = kDeletionTimeout;
    return request;
}

// A credential item of the user `uid`: "<kind>:<uid>", or "<kind>:<uid>:<host id>" for a
// controller's per-host items.
bool belongsTo(const QString &account, const QString &uid) {
    for (const auto *kind : {"host-installation:", "client-installation:", "host-transfer-cleanup:"}) {
        const auto own = QString::fromLatin1(kind) + uid;
        // A longer name must go on with a colon, so that one uid cannot match another that begins
        // with it. For uid "u1", "host-installation:u1" and "client-installation:u1:h7" belong to
        // the user, while "host-installation:u12" does not.
        if (account == own || account.startsWith(own + QLatin1Char(':'))) return true;
    }
    return false;
}

// Empty text passes, so the callers test for emptiness themselves. Characters from 128 upwards are
// refused before the lookup.
bool allOf(const QString &text, QLatin1StringView allowed) {
    return std::all_of(text.begin(), text.end(), [&](QChar c) { return c.unicode() < 128 && allowed.contains(c); });
}

}  // namespace

AccountSessionModel::AccountSessionModel(identity::IdentityClient &identity, defaults::Defaults &defaults,
                                         QString continueUrl, AccountSessionPlatform platform)
    : m_identity(identity), m_defaults(defaults), m_continueUrl(std::move(continueUrl)),
      m_platform(std::move(platform)) {
    // The stored record has to be restored first, because applyCurrentUser reads the verification
    // status. In the other order, a password user whose address is now verified would be signed in
    // at once and the record erased, instead of being asked to sign in again.
    restorePendingVerification();
    applyCurrentUser();
}

AccountSessionModel::~AccountSessionModel() = default;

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
    // The split keeps empty labels, so "mail..example" and "mail.example." are refused by the
    // emptiness test below. A domain of one label, such as "localhost", fails the count.
    const auto labels = pieces[1].split(QLatin1Char('.'));
    if (labels.size() < 2) return false;
    return std::all_of(labels.begin(), labels.end(), [](const QString &label) {
        return !label.isEmpty() && label.size() <= 63 && !label.startsWith('-') && !label.endsWith('-') &&
               allOf(label, QLatin1StringView("abcdefghijklmnopqrstuvwxyz0123456789-"));
    });
}

QString AccountSessionModel::authFailureMessage(const std::exception &failure) {
    // This type carries text made for the user, so it is shown as it is. It reaches this method
    // from the Apple sign-in, whose failures go through fail.
    if (const auto *own = dynamic_cast<const AccountDeletionError *>(&failure)) return own->message();
    const auto *error = dynamic_cast<const identity::IdentityError *>(&failure);
    if (!error) return kGenericText;
    namespace code = identity::code;
    // A wrong password, an unknown user and an invalid credential share one text, so the message
    // does not tell which part was wrong. A code without an entry gets the generic text.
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

void AccountSessionModel::fail(const std::exception &failure) {
    const auto *error = dynamic_cast<const identity::IdentityError *>(&failure);
    // Set before the message, so that code reacting to the message reads the flag of the same
    // failure. The flag and the text are chosen separately: internalError has no text of its own
    // and shows the generic one, yet still counts as a failure that may pass. Failures of other
    // types set the flag to false.
    m_errorMayPass = error && (error->code() == identity::code::networkError ||
                               error->code() == identity::code::tooManyRequests ||
                               error->code() == identity::code::internalError);
    m_errorMessage.set(authFailureMessage(failure));
    followIdentitySignOut();
}

// The identity client signs out by itself when the service no longer takes the user's session
// (a refused refresh); the model learns of it when one of its own operations fails that way.
void AccountSessionModel::followIdentitySignOut() {
    // Does nothing while the model shows nobody, so an unverified user's pending state is not
    // touched here. When it acts, applyCurrentUser finds no user and clears the user id and
    // e-mail, leaving the error message just set in place.
    if (m_userID.value() && !m_identity.currentUser()) applyCurrentUser();
}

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
    // Without an address an earlier record stays as it is. With one, the record starts again as
    // waiting, even if it had been marked verified before.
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

// Finishes a verification by signing the user out, so that a regular sign-in has to follow. The
// record stays, marked as completed, and the panel can still show the verified address after a
// restart; the next successful sign-in clears it. Without a new address the one already shown is
// kept.
void AccountSessionModel::markEmailVerified(const std::optional<QString> &address) {
    if (address && !address->isEmpty()) m_verificationEmail.set(normalised(*address));
    m_verificationStatus.set(EmailVerificationStatus::verified);
    m_defaults.setBoolean(kPendingCompletedKey, true);
    // Cleared directly, because the sign-out below may fail unnoticed; the model then shows nobody
    // signed in either way.
    m_userID.set(std::nullopt);
    m_email.set(std::nullopt);
    signOutIgnoringFailure();
}

// Brings the model in line with the identity client's user. The order of the cases matters: an
// unverified password user is held back first, then one whose verification was still on record,
// and whoever remains is shown as signed in. The messages are not touched, so callers may set them
// before or after.
void AccountSessionModel::applyCurrentUser() {
    const auto user = m_identity.currentUser();
    if (!user) {
        m_userID.set(std::nullopt);
        m_email.set(std::nullopt);
        return;
    }
    // Only users with the password provider are held back; somebody who signed in with Apple alone
    // passes whatever emailVerified says.
    if (isPasswordUser(*user) && !user->emailVerified) {
        storePendingVerification(user->email);
        m_userID.set(std::nullopt);
        m_email.set(std::nullopt);
        return;
    }
    // A status on record means the address was verified outside a regular sign-in, for example
    // between two runs. The user is then signed out and not admitted. runSignIn avoids this case
    // by clearing the record before it calls this method.
    if (isPasswordUser(*user) && m_verificationStatus.value()) {
        markEmailVerified(user->email);
        return;
    }
    clearPendingVerification();
    m_userID.set(user->uid);
    m_email.set(user->email);
}

bool AccountSessionModel::signOutOfIdentity() {
    try {
        m_identity.signOut();
    } catch (const std::exception &e) {
        m_errorMessage.set(authFailureMessage(e));
        return false;
    }
    // Reached only after a successful sign-out. A failure returns earlier and leaves the pending
    // record and the shown user unchanged.
    clearPendingVerification();
    applyCurrentUser();
    return true;
}

void AccountSessionModel::clearMessages() {
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
}

bool AccountSessionModel::usesAppleSignIn() const {
    const auto user = m_identity.currentUser();
    return user && user->providerIds.contains(QStringLiteral("apple.com"));
}

// Both send the address they validated, trimmed, rather than the text as typed.
bool AccountSessionModel::beginWithValidEmail(const QString &email) {
    // Reset before the check, so that a refused address does not keep the flag of an earlier
    // network failure.
    m_errorMayPass = false;
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    if (!isValidEmail(email)) {
        m_errorMessage.set(kInvalidEmailText);
        return false;
    }
    // Set here and not in the coroutine, so that the panel is busy before the task is spawned. On
    // a refused address nothing is spawned and the value stays as it was.
    m_isWorking.set(true);
    return true;
}

void AccountSessionModel::signUp(const QString &email, const QString &password) {
    if (!beginWithValidEmail(email)) return;
    m_tasks.spawn([this, email = email.trimmed(), password](std::stop_token stop) {
        return runSignUp(stop, email, password);
    });
}

// The strings are taken by value: the coroutine frame owns them across its suspensions, whatever
// happens to the lambda that started it.
QCoro::Task<> AccountSessionModel::runSignUp(std::stop_token stop, QString email, QString password) {
    try {
        const auto user = co_await m_identity.createUser(stop, email, password);
        // Stored before the mail is requested, so that the address is on record even if sending
        // fails. The typed address stands in when the service returns none.
        storePendingVerification(user.email && !user.email->isEmpty() ? user.email : std::optional(email));
        // A named value: GCC 12 destroys a braced temporary of a co_await expression twice.
        const identity::ActionCodeSettings settings{m_continueUrl, false};
        // The account exists by now, so a failed mail must not look like a failed sign-up. The
        // error is shown and the new user is still applied, which leaves the address waiting and a
        // resend possible.
        try {
            co_await m_identity.sendEmailVerification(stop, settings);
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
        // The sign-in answer may predate a link the user has just followed, so the user is
        // reloaded once before being refused as unverified.
        if (isPasswordUser(user) && !user.emailVerified) user = co_await m_identity.reloadUser(stop);
        if (isPasswordUser(user) && !user.emailVerified) {
            storePendingVerification(user.email && !user.email->isEmpty() ? user.email : std::optional(email));
            // The identity client is not signed out here, although the model shows nobody.
            // resendVerification and refreshVerificationStatus need that user to work with.
            m_errorMessage.set(QStringLiteral("Verify your email before signing in."));
            applyCurrentUser();
        } else {
            // Must come before applyCurrentUser. With a status still on record, a verified
            // password user would be taken for one who has just finished verifying and be signed
            // out again.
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
    // A mail can be requested only for the client's current user, so that user must be the one
    // whose address is pending. After markEmailVerified has signed the user out there is nobody to
    // send for, and the panel points to the sign-in instead.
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
        // The link may have been followed since the last look. In that case no second mail goes
        // out and the verification is finished at once.
        if (user.emailVerified) {
            markEmailVerified(user.email);
        } else {
            const identity::ActionCodeSettings settings{m_continueUrl, false};
            co_await m_identity.sendEmailVerification(stop, settings);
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
    // Needs a verification on record and a client user to reload. isWorking is left alone, so the
    // check does not make the panel busy or hold back an Apple sign-in.
    if (!m_verificationStatus.value() || !m_identity.currentUser()) return;
    m_tasks.spawn([this](std::stop_token stop) { return runRefresh(stop); });
}

QCoro::Task<> AccountSessionModel::runRefresh(std::stop_token stop) {
    try {
        const auto user = co_await m_identity.reloadUser(stop);
        // A user who is still unverified changes nothing, so the check can be repeated.
        if (user.emailVerified) markEmailVerified(user.email);
    } catch (const identity::IdentityError &e) {
        fail(e);
    }
}

QString AccountSessionModel::signOut() {
    // Read first, because clearPendingVerification erases it.
    const auto pending = m_verificationEmail.value();
    signOutIgnoringFailure();
    clearPendingVerification();
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    // Follows what the client really holds. If the ignored sign-out failed, a verified user is
    // shown as signed in again.
    applyCurrentUser();
    return pending.value_or(QString());
}

// Chooses the text from the most specific source to the most general: the model's own failure, a
// transport failure, then the identity codes. Other exceptions show their own what() text, where
// authFailureMessage would give the generic one.
QString AccountSessionModel::deletionFailureMessage(const std::exception &failure) {
    if (const auto *own = dynamic_cast<const AccountDeletionError *>(&failure)) return own->message();
    if (const auto *network = dynamic_cast<const http::HttpError *>(&failure))
        return QString::fromLatin1(http::userDescription(network->kind()));
    const auto *error = dynamic_cast<const identity::IdentityError *>(&failure);
    if (!error) return QString::fromLocal8Bit(failure.what());
    namespace code = identity::code;
    // The deletion asks for the password alone, so the sign-in wording, which also mentions the
    // e-mail, would mislead here.
    if (error->code() == code::invalidCredential || error->code() == code::wrongPassword)
        return QStringLiteral("Password is incorrect.");
    if (error->code() == code::requiresRecentLogin)
        return QStringLiteral("Confirm your identity again before deleting your account.");
    // Has to come before the last line, since authFailureMessage would replace the service's own
    // text for an unknown code with the generic one.
    if (!identity::isKnownCode(error->code())) return QString::fromUtf8(error->what());
    return authFailureMessage(failure);
}

void AccountSessionModel::signInWithApple() {
    if (m_isWorking.value()) return;
    m_errorMessage.set(std::nullopt);
    m_noticeMessage.set(std::nullopt);
    m_isWorking.set(true);
    m_tasks.spawn([this](std::stop_token stop) { return runAppleSignIn(stop); });
}

void AccountSessionModel::closeWebAuthSession() {
    // Only asks the session to end. The slot is emptied by the operation that is waiting for the
    // session's result.
    if (m_activeWebAuthSession->session) m_activeWebAuthSession->session->cancel();
}

QCoro::Task<> AccountSessionModel::runAppleSignIn(std::stop_token stop) {
    try {
        const auto result = co_await performAppleWebAuthorization(stop);
        co_await m_identity.signIn(stop, appleCredential(result));
    } catch (const async::Cancelled &) {
        // A stopped task is not a failure to show, so it passes on before the general handler can
        // turn it into a message.
        throw;
    } catch (const std::exception &e) {
        m_isWorking.set(false);
        if (!isUserCancel(e)) fail(e);
        co_return;
    }
    applyCurrentUser();
    m_isWorking.set(false);
}

QCoro::Task<AppleWebAuthorizationResult> AccountSessionModel::performAppleWebAuthorization(std::stop_token stop) {
    // The state ties the callback to this request, the nonce ties the ID token to it. The URL
    // carries the state and the nonce's hash; the raw nonce stays here until the credential
    // presents it.
    const auto rawNonce = randomString(m_platform.random, kNonceAlphabet);
    const auto state = randomString(m_platform.random, kStateAlphabet);
    const auto url = appleAuthorizationUrl(m_platform.apple, state, nonceHash(rawNonce));
    if (!url) throw AccountDeletionError(QStringLiteral("Could not prepare Apple sign in."));
    const std::shared_ptr<webauth::WebAuthSession> session =
        m_platform.webAuth.makeSession(*url, kAppleCallbackScheme);
    // The slot outlives the model, so that a session that ends after it can still leave it.
    const auto slot = m_activeWebAuthSession;
    // Filled before the start, so that closeWebAuthSession can reach the session from its first
    // moment.
    slot->session = session;
    // Empties the slot on return, on a throw and when the coroutine is destroyed, but only while
    // it still holds this session. If authorisation B has replaced A in the slot, the end of A
    // leaves B there and B can still be closed.
    struct Leave {
        std::shared_ptr<WebAuthSlot> slot;
        std::shared_ptr<webauth::WebAuthSession> session;
        ~Leave() {
            if (slot->session == session) slot->session.reset();
        }
    } leave{slot, session};
    if (!session->start()) throw AccountDeletionError(QStringLiteral("Could not start Apple sign in."));
    const auto callback = co_await session->result(stop);
    if (!callback) throw AccountDeletionError(QStringLiteral("Apple did not return an authorization response."));
    const auto parameters = appleCallbackParameters(*callback);
    const auto parameter = [&](const char *key) {
        const auto it = parameters.find(QString::fromLatin1(key));
        return it == parameters.end() ? std::optional<QString>() : std::optional(it->second);
    };
    // Checked before anything else in the callback is believed, errors included. A missing state
    // is an empty optional, which differs from every string, so it is refused as well.
    if (parameter("state") != state)
        throw AccountDeletionError(QStringLiteral("Apple sign in could not be verified. Please try again."));
    // A cancel on the page becomes its own type and stays silent. Another error is shown by its
    // code: "invalid_request" gives "Apple sign in failed (invalid_request). Please try again."
    if (const auto error = parameter("error"); error && !error->isEmpty()) {
        if (*error == QStringLiteral("user_cancelled_authorize")) throw AppleWebSignInCancellation();
        throw AccountDeletionError(QStringLiteral("Apple sign in failed (%1). Please try again.").arg(*error));
    }
    const auto idToken = parameter("id_token").value_or(QString());
    const auto code = parameter("code").value_or(QString());
    // The code is required too, although a plain sign-in uses only the ID token:
    // reauthenticateWithApple needs it for the revocation.
    if (idToken.isEmpty() || code.isEmpty())
        throw AccountDeletionError(QStringLiteral("Apple did not return a valid identity token."));
    // Apple sends the user's name only at the first authorisation, so a callback without it is
    // normal.
    const auto user = parameter("user");
    co_return AppleWebAuthorizationResult{idToken, code, rawNonce,
                                          user ? fullNameFromUserText(*user) : std::optional<PersonName>()};
}

QCoro::Task<> AccountSessionModel::reauthenticateWithPassword(std::stop_token stop, QString password) {
    const auto user = m_identity.currentUser();
    // The address is taken from the client's user and not asked for, so the password is checked
    // against the very account to be deleted.
    if (!user || !user->email || user->email->isEmpty()) throw AccountDeletionError(kSignInAgainText);
    identity::ProviderCredential credential;
    credential.providerId = QStringLiteral("password");
    credential.email = *user->email;
    credential.password = std::move(password);
    co_await m_identity.reauthenticate(stop, std::move(credential));
}

QCoro::Task<> AccountSessionModel::reauthenticateWithApple(std::stop_token stop) {
    const auto result = co_await performAppleWebAuthorization(stop);
    // Looked up after the web page has closed, because the user may have been signed out while it
    // was open.
    if (!m_identity.currentUser()) throw AccountDeletionError(kSignInAgainText);
    co_await m_identity.reauthenticate(stop, appleCredential(result));
    // Without a revocation the account is not deleted: its failure passes on.
    co_await m_identity.revokeAppleToken(stop, result.authorizationCode,
                                         m_platform.apple.redirectUri.toString(QUrl::FullyEncoded));
}

QCoro::Task<bool> AccountSessionModel::deleteAccount(std::stop_token stop, Reauthentication reauthenticate) {
    m_errorMessage.set(std::nullopt);
    m_isWorking.set(true);
    QString uid;
    try {
        // Must succeed before the request is sent: a wrong password or a cancelled Apple page ends
        // the deletion with the account and the local credentials untouched.
        co_await reauthenticate(stop);
        uid = co_await requestDeletion(stop);
    } catch (const async::Cancelled &) {
        // The model lives on after a cancelled deletion, so the busy state is taken back before
        // the cancellation reaches the caller.
        m_isWorking.set(false);
        throw;
    } catch (const std::exception &e) {
        m_isWorking.set(false);
        if (!isUserCancel(e)) m_errorMessage.set(deletionFailureMessage(e));
        // Refreshing the token can end the client's session. The model then drops the user it
        // shows, while the error message remains.
        followIdentitySignOut();
        co_return false;
    }
    // Reached only after a confirmed deletion; a refused one keeps the installation credentials.
    removeCredentialsOf(uid);
    m_isWorking.set(false);
    co_return true;
}

QCoro::Task<QString> AccountSessionModel::requestDeletion(std::stop_token stop) {
    const auto user = m_identity.currentUser();
    if (!user)
        throw AccountDeletionError(QStringLiteral("The account service is unavailable. Please try again later."));
    // Taken before the first suspension, so that the later cleanup concerns the user this deletion
    // began with, even if the client's user changes meanwhile.
    const auto uid = user->uid;
    // Passing true forces a fresh token after the re-authentication instead of reusing the cached
    // one.
    const auto token = co_await m_identity.idToken(stop, true);
    const auto response = co_await m_platform.http.send(deletionRequest(m_platform.accountServiceBase, token), stop);
    const auto answer = readDeletionAnswer(response.body);
    // Both signs are needed: status 200 and "completed" in the body. A 200 with
    // {"status":"pending"} fails with the general text, and a 403 whose reason is "Try later"
    // shows that reason.
    if (response.status != 200 || answer.status != QStringLiteral("completed"))
        throw AccountDeletionError(answer.reason && !answer.reason->isEmpty() ? *answer.reason : kNotAcceptedText);
    co_return QString(uid);
}

// After a confirmed deletion: every credential item of the deleted user, the per-host controller
// items too, and the legacy unscoped items. Failures are logged and left: the account is gone.
void AccountSessionModel::removeCredentialsOf(const QString &uid) {
    const CredentialStore store(m_platform.keychain, kCredentialService, kLegacyCredentialService);
    // These four names are known without a listing, so they are tried even when the listing below
    // fails. Per-host and transfer-cleanup items are found only through the listing; the check for
    // names already in the list keeps one from being removed twice.
    QStringList accounts{QStringLiteral("host-installation"), QStringLiteral("client-installation"),
                         QStringLiteral("host-installation:") + uid, QStringLiteral("client-installation:") + uid};
    try {
        for (const auto &account : store.accounts())
            if (belongsTo(account, uid) && !accounts.contains(account)) accounts.append(account);
    } catch (const CredentialStoreError &e) {
        qCWarning(accountLog, "Could not list the credential items of the deleted account (status %d)", e.status());
    }
    for (const auto &account : accounts) {
        // Caught for each item, so that one failed removal does not keep the rest from being
        // tried.
        try {
            store.remove(account);
        } catch (const CredentialStoreError &e) {
            qCWarning(accountLog, "Could not remove a credential item of the deleted account (status %d)", e.status());
        }
    }
}

}  // namespace tolvan::account

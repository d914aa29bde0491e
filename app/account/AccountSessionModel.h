#pragma once
#include "account/AppleWebAuthorization.h"
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "identity/IdentityClient.h"

#include <QString>
#include <QUrl>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

namespace tolvan::defaults {
class Defaults;
}
namespace tolvan::http {
class HttpClient;
}
namespace tolvan::keychain {
class Keychain;
}
namespace tolvan::webauth {
class WebAuthSession;
class WebAuthenticator;
}

namespace tolvan::account {

enum class EmailVerificationStatus { waiting, verified };

// What Sign in with Apple and the account deletion use besides the identity client. The
// references must outlive the model.
struct AccountSessionPlatform {
    webauth::WebAuthenticator &webAuth;
    http::HttpClient &http;           // the process's shared client
    keychain::Keychain &keychain;     // holds the installation credentials
    QUrl accountServiceBase;          // accountServiceBaseURL() in the application
    AppleSignInEndpoints apple = AppleSignInEndpoints::ofBuild();
    SecureRandom random = systemSecureRandom;
};

// The application's signed-in account: e-mail and password sign-up and sign-in through the
// identity client, with addresses that must be verified before use, the state the sign-in panel
// shows, and a pending verification that survives restarts (in the user defaults). Operations
// run as child tasks; their failures end up in errorMessage. Sign in with Apple runs Apple's web
// authorisation and signs in with its ID token; the deletion re-authenticates, asks the account
// service to delete and then removes the user's installation credentials. One instance for the
// whole run, created after the identity client. Main thread only.
class AccountSessionModel {
public:
    // `identity` and `defaults` must outlive the model. `continueUrl` is where a followed
    // verification link leads.
    AccountSessionModel(identity::IdentityClient &identity, defaults::Defaults &defaults, QString continueUrl,
                        AccountSessionPlatform platform);
    ~AccountSessionModel();

    // The continue URL of this build: the identity web host, "/" and "?status=verification-complete".
    static QString buildContinueUrl();

    const async::Observable<std::optional<QString>> &userID() const { return m_userID; }
    const async::Observable<std::optional<QString>> &email() const { return m_email; }
    const async::Observable<bool> &isWorking() const { return m_isWorking; }
    const async::Observable<std::optional<QString>> &errorMessage() const { return m_errorMessage; }
    // Whether the failure that ended the last sign-in or sign-up in errorMessage may pass by
    // itself (no connection, too many attempts, a fault of the service), so that trying the same
    // again later can help; false for a refused password, an unverified address and the like.
    bool errorMayPass() const { return m_errorMayPass; }
    const async::Observable<std::optional<QString>> &noticeMessage() const { return m_noticeMessage; }
    const async::Observable<std::optional<QString>> &verificationEmail() const { return m_verificationEmail; }
    const async::Observable<std::optional<EmailVerificationStatus>> &verificationStatus() const {
        return m_verificationStatus;
    }

    void signUp(const QString &email, const QString &password);
    void signIn(const QString &email, const QString &password);
    void resendVerification();
    void refreshVerificationStatus();
    // Returns the pending verification address, or "" when there is none.
    QString signOut();
    // The identity service's part of an explicit sign-out (the other sides have stopped before):
    // on success the pending verification is cleared and the signed-out user applied; on failure
    // errorMessage tells it and the user stays signed in. True once signed out.
    bool signOutOfIdentity();
    // Sets errorMessage and noticeMessage absent, as the sign-in panel does when the user moves on.
    void clearMessages();
    void applyCurrentUser();
    void clearPendingVerification();
    bool usesAppleSignIn() const;

    // Sign in with Apple; does nothing while an operation runs.
    void signInWithApple();
    // Closes the running web authorisation, as the user does: it ends without a message.
    void closeWebAuthSession();
    // Apple's web authorisation up to its checked result. Fails with AccountDeletionError (the
    // texts of the flow), AppleWebSignInCancellation, webauth::WebAuthError or the random
    // source's std::system_error.
    QCoro::Task<AppleWebAuthorizationResult> performAppleWebAuthorization(std::stop_token stop);
    // Neither touches isWorking or the messages; failures pass on.
    QCoro::Task<> reauthenticateWithPassword(std::stop_token stop, QString password);
    QCoro::Task<> reauthenticateWithApple(std::stop_token stop);
    using Reauthentication = std::function<QCoro::Task<>(std::stop_token)>;
    // Runs `reauthenticate`, then deletes the account at the account service; true once the
    // service confirmed it and the user's credentials were removed from the keychain. Failures end
    // up in errorMessage (none for a closed or cancelled Apple authorisation). Does not sign out.
    QCoro::Task<bool> deleteAccount(std::stop_token stop, Reauthentication reauthenticate);
    // Waits until no operation runs; for callers that need the outcome (and tests).
    QCoro::Task<> idle(std::stop_token stop = {}) { return m_tasks.join(std::move(stop)); }

    static bool isValidEmail(const QString &text);
    static QString authFailureMessage(const std::exception &failure);
    static QString deletionFailureMessage(const std::exception &failure);

private:
    bool beginWithValidEmail(const QString &email);
    QCoro::Task<> runSignUp(std::stop_token stop, QString email, QString password);
    QCoro::Task<> runSignIn(std::stop_token stop, QString email, QString password);
    QCoro::Task<> runResend(std::stop_token stop);
    QCoro::Task<> runRefresh(std::stop_token stop);
    QCoro::Task<> runAppleSignIn(std::stop_token stop);
    // Sends the deletion with a freshly refreshed token of the current user; its user id.
    QCoro::Task<QString> requestDeletion(std::stop_token stop);
    void removeCredentialsOf(const QString &uid);
    void restorePendingVerification();
    void storePendingVerification(const std::optional<QString> &address);
    void markEmailVerified(const std::optional<QString> &address);
    void fail(const std::exception &failure);
    void followIdentitySignOut();
    void signOutIgnoringFailure();

    identity::IdentityClient &m_identity;
    defaults::Defaults &m_defaults;
    QString m_continueUrl;
    AccountSessionPlatform m_platform;
    struct WebAuthSlot {
        std::shared_ptr<webauth::WebAuthSession> session;
    };
    // The web authorisation while one runs; shared with the running operation.
    std::shared_ptr<WebAuthSlot> m_activeWebAuthSession = std::make_shared<WebAuthSlot>();
    async::Observable<std::optional<QString>> m_userID;
    async::Observable<std::optional<QString>> m_email;
    async::Observable<bool> m_isWorking{false};
    async::Observable<std::optional<QString>> m_errorMessage;
    bool m_errorMayPass = false;
    async::Observable<std::optional<QString>> m_noticeMessage;
    async::Observable<std::optional<QString>> m_verificationEmail;
    async::Observable<std::optional<EmailVerificationStatus>> m_verificationStatus;
    async::TaskScope m_tasks;  // last: destroyed first, stops the operations
};

}  // namespace tolvan::account

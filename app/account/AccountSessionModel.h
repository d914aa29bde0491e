#pragma once
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "identity/IdentityClient.h"

#include <QString>

#include <exception>
#include <optional>

namespace tolvan::defaults {
class Defaults;
}

namespace tolvan::account {

enum class EmailVerificationStatus { waiting, verified };

// The application's signed-in account: e-mail and password sign-up and sign-in through the
// identity client, with addresses that must be verified before use, the state the sign-in panel
// shows, and a pending verification that survives restarts (in the user defaults). Operations
// run as child tasks; their failures end up in errorMessage. One instance for the whole run,
// created after the identity client. Main thread only.
class AccountSessionModel {
public:
    // `identity` and `defaults` must outlive the model. `continueUrl` is where a followed
    // verification link leads.
    AccountSessionModel(identity::IdentityClient &identity, defaults::Defaults &defaults, QString continueUrl);

    // The continue URL of this build: the identity web host, "/" and "?status=verification-complete".
    static QString buildContinueUrl();

    const async::Observable<std::optional<QString>> &userID() const { return m_userID; }
    const async::Observable<std::optional<QString>> &email() const { return m_email; }
    const async::Observable<bool> &isWorking() const { return m_isWorking; }
    const async::Observable<std::optional<QString>> &errorMessage() const { return m_errorMessage; }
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
    void applyCurrentUser();
    void clearPendingVerification();
    bool usesAppleSignIn() const;
    // Waits until no operation runs; for callers that need the outcome (and tests).
    QCoro::Task<> idle() { return m_tasks.join(); }

    static bool isValidEmail(const QString &text);
    static QString authFailureMessage(const std::exception &failure);

private:
    bool beginWithValidEmail(const QString &email);
    QCoro::Task<> runSignUp(std::stop_token stop, QString email, QString password);
    QCoro::Task<> runSignIn(std::stop_token stop, QString email, QString password);
    QCoro::Task<> runResend(std::stop_token stop);
    QCoro::Task<> runRefresh(std::stop_token stop);
    void restorePendingVerification();
    void storePendingVerification(const std::optional<QString> &address);
    void markEmailVerified(const std::optional<QString> &address);
    void fail(const std::exception &failure);
    void signOutIgnoringFailure();

    identity::IdentityClient &m_identity;
    defaults::Defaults &m_defaults;
    QString m_continueUrl;
    async::Observable<std::optional<QString>> m_userID;
    async::Observable<std::optional<QString>> m_email;
    async::Observable<bool> m_isWorking{false};
    async::Observable<std::optional<QString>> m_errorMessage;
    async::Observable<std::optional<QString>> m_noticeMessage;
    async::Observable<std::optional<QString>> m_verificationEmail;
    async::Observable<std::optional<EmailVerificationStatus>> m_verificationStatus;
    async::TaskScope m_tasks;  // last: destroyed first, stops the operations
};

}  // namespace tolvan::account

#pragma once
#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <stop_token>

namespace tolvan::account {
class AccountSessionModel;
}

namespace tolvan::shell {

// A sign-out the user asked for (the dashboard's, the controller window's): the controller side
// and hosting stop, then the identity service signs out, which clears a pending verification and
// applies the signed-out user. When the identity service refuses, the user is still signed in:
// the account's error tells it, the failure is shown, and the controller side and hosting resume
// for that user, so the application is never left half signed in. Main thread only.
class ExplicitSignOut {
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    struct Steps {
        Operation stopSession;    // the controller side, then hosting
        Operation resumeSession;  // hosting, then the controller side, for the signed-in user
        std::function<void(const QString &)> showError;
    };

    // `account` must outlive this.
    ExplicitSignOut(account::AccountSessionModel &account, Steps steps);

    // The whole sign-out; true once signed out.
    QCoro::Task<bool> run(std::stop_token stop);
    // After the other sides stopped: the identity service's sign-out; its failure text, if any.
    std::optional<QString> signOutOfIdentity();
    // After a refused identity sign-out: shows `error` and resumes the session.
    QCoro::Task<> recover(std::stop_token stop, QString error);

private:
    account::AccountSessionModel &m_account;
    Steps m_steps;
};

}  // namespace tolvan::shell

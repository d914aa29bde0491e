#pragma once
#include "account/AccountSessionModel.h"
#include "async/Observable.h"
#include "async/TaskScope.h"

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <functional>
#include <optional>
#include <stop_token>

namespace tolvan::accountviews {

// The account-deletion sheet: the second step, the re-authentication with the account's password
// or through Apple, then this computer's hosting and controller stopped, the account deleted and
// the session resumed when that did not go through; a deletion that went through shows its alert,
// whose "OK" signs out. From the press of a deletion button until its whole task has ended (the
// stop, the deletion and any resume) every control and the sheet's dismissal stay locked, so a
// second press cannot start a second deletion. Its tasks belong to it, not to the view. Main
// thread only.
class DeleteAccountPresenter : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool presented READ presented NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QString explanation READ explanation CONSTANT)
    Q_PROPERTY(QString accountText READ accountText NOTIFY changed)
    Q_PROPERTY(Step step READ step NOTIFY changed)
    Q_PROPERTY(QString password READ password WRITE setPassword NOTIFY changed)
    Q_PROPERTY(bool locked READ locked NOTIFY changed)
    Q_PROPERTY(bool overlayPresented READ locked NOTIFY changed)
    Q_PROPERTY(bool deleteEnabled READ deleteEnabled NOTIFY changed)
    Q_PROPERTY(bool controlsEnabled READ controlsEnabled NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
    Q_PROPERTY(bool alertPresented READ alertPresented NOTIFY changed)
public:
    // The step area: the second step, then the re-authentication by password or through Apple.
    enum class Step { Confirm, Apple, Password };
    Q_ENUM(Step)
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    struct Actions {
        Operation stopSession;    // stops this computer's controller session and hosting
        Operation resumeSession;  // starts them again while a user is signed in
    };

    // `account` must outlive the presenter.
    DeleteAccountPresenter(account::AccountSessionModel &account, Actions actions, QObject *parent = nullptr);

    // Shows the sheet at its first step with an empty password; does nothing while it shows.
    void present();
    bool presented() const { return m_presented; }

    static QString title() { return QStringLiteral("Delete Account"); }
    static QString explanation();
    QString accountText() const;
    Step step() const;
    QString password() const { return m_password; }
    void setPassword(const QString &password);
    // A deletion runs or the model works: no control acts and the sheet cannot be dismissed.
    bool locked() const { return m_deleting || m_isWorking; }
    bool controlsEnabled() const { return !locked(); }
    bool deleteEnabled() const { return !m_password.isEmpty() && !locked(); }
    QString errorText() const { return m_error.value_or(QString()); }
    bool showsError() const { return m_error.has_value(); }
    bool alertPresented() const { return m_accepted; }
    static QString alertTitle() { return QStringLiteral("Account deleted"); }
    static QString alertMessage();

    Q_INVOKABLE void continueToDelete();
    Q_INVOKABLE void deleteWithPassword();
    Q_INVOKABLE void deleteWithApple();
    // Clears the account's messages and closes the sheet; does nothing while locked.
    Q_INVOKABLE void cancel();
    // The alert's "OK": signs out (a failure goes to the account's error) and closes the sheet.
    Q_INVOKABLE void acknowledge();
    // A dismissal by the window (its close button): allowed unless locked; whether it was.
    Q_INVOKABLE bool dismiss();

    // Ends when no deletion task runs (for tests).
    QCoro::Task<> idle() { return m_tasks.join({}); }

signals:
    void changed();

private:
    void startDeletion(bool withApple);
    QCoro::Task<> runDeletion(std::stop_token stop, bool withApple);
    QCoro::Task<> deleteAndResume(std::stop_token stop, bool withApple);
    void close();

    account::AccountSessionModel &m_account;
    Actions m_actions;
    bool m_presented = false;
    bool m_confirmed = false;
    bool m_accepted = false;
    bool m_deleting = false;
    QString m_password;
    bool m_isWorking = false;
    std::optional<QString> m_error;
    std::optional<QString> m_email;
    async::Subscription m_workingSubscription, m_errorSubscription, m_emailSubscription;
    async::TaskScope m_tasks;  // last: destroyed first
};

}  // namespace tolvan::accountviews

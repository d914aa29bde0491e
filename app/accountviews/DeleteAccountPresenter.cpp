/*
 * Runs the account deletion as a small state machine over the flags for presented, confirmed,
 * deleting and accepted. A deletion button reaches startDeletion(), which locks the controls and
 * spawns runDeletion(); that wraps deleteAndResume(), where session stop, re-authentication,
 * deletion and a possible resume happen in turn. The account model's observers copy its working
 * state, error and email into members, and one changed() signal tells the view to read everything
 * again.
 */
#include "accountviews/DeleteAccountPresenter.h"

#include "async/Cancelled.h"
#include "log/Log.h"

#include <utility>

namespace tolvan::accountviews {

// The members start from the model's current values, so the getters are right before any
// notification arrives.
DeleteAccountPresenter::DeleteAccountPresenter(account::AccountSessionModel &account, Actions actions, QObject *parent)
    : QObject(parent), m_account(account), m_actions(std::move(actions)), m_isWorking(account.isWorking().value()),
      m_error(account.errorMessage().value()), m_email(account.email().value()) {
    // The model tells before its values change, so the presenter keeps the told values.
    m_workingSubscription = account.isWorking().observe([this](bool working) {
        m_isWorking = working;
        emit changed();
    });
    m_errorSubscription = account.errorMessage().observe([this](const std::optional<QString> &error) {
        m_error = error;
        emit changed();
    });
    m_emailSubscription = account.email().observe([this](const std::optional<QString> &email) {
        m_email = email;
        emit changed();
    });
}

QString DeleteAccountPresenter::explanation() {
    return QStringLiteral("This permanently removes your account and its registered device and session records. "
                          "Remote access stops when the service accepts your request. You cannot undo this action.");
}

QString DeleteAccountPresenter::alertMessage() {
    return QStringLiteral("Your Tolvan Remote account and associated device and session data were deleted.");
}

void DeleteAccountPresenter::present() {
    // A second call must not wipe a password being typed or reset a running deletion.
    if (m_presented) return;
    m_presented = true;
    m_confirmed = false;
    m_accepted = false;
    m_password.clear();
    emit changed();
}

QString DeleteAccountPresenter::accountText() const {
    return m_email.value_or(QStringLiteral("Your signed-in account"));
}

DeleteAccountPresenter::Step DeleteAccountPresenter::step() const {
    if (!m_confirmed) return Step::Confirm;
    return m_account.usesAppleSignIn() ? Step::Apple : Step::Password;
}

void DeleteAccountPresenter::setPassword(const QString &password) {
    // An equal text ends here without a signal, so a two-way binding with the field cannot loop.
    if (password == m_password || locked()) return;
    m_password = password;
    emit changed();
}

void DeleteAccountPresenter::continueToDelete() {
    if (m_confirmed || locked()) return;
    m_confirmed = true;
    emit changed();
}

void DeleteAccountPresenter::deleteWithPassword() {
    // deleteEnabled() also demands a password and no lock, so a call that bypasses the button
    // cannot start an empty or second deletion.
    if (step() != Step::Password || !deleteEnabled()) return;
    startDeletion(false);
}

void DeleteAccountPresenter::deleteWithApple() {
    if (step() != Step::Apple || locked()) return;
    startDeletion(true);
}

void DeleteAccountPresenter::startDeletion(bool withApple) {
    // Locked at once: the model sets isWorking only once hosting has stopped.
    m_deleting = true;
    emit changed();
    m_tasks.spawn([this, withApple](std::stop_token stop) { return runDeletion(std::move(stop), withApple); });
}

QCoro::Task<> DeleteAccountPresenter::runDeletion(std::stop_token stop, bool withApple) {
    try {
        co_await deleteAndResume(stop, withApple);
    } catch (const async::Cancelled &) {
        throw;  // the presenter goes
    } catch (const std::exception &e) {
        qCWarning(log::lifecycle) << "The account deletion ended early:" << e.what();
    }
    // Reached after acceptance, refusal and a logged error alike, so this lock is lifted unless
    // the task was cancelled.
    m_deleting = false;
    emit changed();
}

QCoro::Task<> DeleteAccountPresenter::deleteAndResume(std::stop_token stop, bool withApple) {
    if (m_actions.stopSession) co_await m_actions.stopSession(stop);
    account::AccountSessionModel::Reauthentication reauthenticate;
    if (withApple) {
        reauthenticate = [this](std::stop_token token) { return m_account.reauthenticateWithApple(std::move(token)); };
    } else {
        // The password as it is after the stop.
        reauthenticate = [this, password = m_password](std::stop_token token) {
            return m_account.reauthenticateWithPassword(std::move(token), password);
        };
    }
    const bool accepted = co_await m_account.deleteAccount(stop, std::move(reauthenticate));
    m_accepted = accepted;
    if (accepted) qCInfo(log::lifecycle) << "The account deletion was accepted";
    // The password is dropped whether or not the deletion was accepted, so a new try needs it
    // typed again.
    if (!withApple) m_password.clear();
    emit changed();
    // After a refusal the session comes back; m_deleting is still true here, so the sheet stays
    // locked until the resume ends.
    if (!accepted && m_actions.resumeSession) co_await m_actions.resumeSession(stop);
}

void DeleteAccountPresenter::cancel() {
    if (locked()) return;
    m_account.clearMessages();
    close();
}

void DeleteAccountPresenter::acknowledge() {
    // The alert can already show while the task is finishing, so both flags are checked.
    if (!m_accepted || m_deleting) return;
    m_account.signOutOfIdentity();
    close();
}

// Unlike cancel(), this leaves the account's messages as they are.
bool DeleteAccountPresenter::dismiss() {
    if (locked()) return false;
    close();
    return true;
}

void DeleteAccountPresenter::close() {
    m_presented = false;
    m_accepted = false;
    m_confirmed = false;
    m_password.clear();
    emit changed();
}

}  // namespace tolvan::accountviews

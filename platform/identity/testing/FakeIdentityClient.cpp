/*
 * Plays the identity service from a map of accounts keyed by lower-cased e-mail, so callers get
 * answers without a network. An operation first passes through enter(), which counts it and throws
 * the next failure queued for it, and then works on the accounts, the current user and the cached
 * token. The current user is a copy of the account's user, so a later change to the account shows
 * there after reloadUser(). Some arguments are also logged in vectors that tests read back in call
 * order.
 */
#include "identity/testing/FakeIdentityClient.h"

#include <algorithm>

// QCoro moves from the operand of co_return, so members are returned as copies.
namespace tolvan::identity {

// Runs first in each operation, so an injected failure leaves no log entry and changes no account.
// The count goes up before the throw, so failed calls count too. Failures leave the queue in the
// order they were added: after failNext(op, 1) and failNext(op, 2), the first call throws 1, the
// second 2 and the third goes through.
void FakeIdentityClient::enter(Op op) {
    ++m_calls[op];
    auto &failures = m_failures[op];
    if (failures.empty()) return;
    // Copied, because the erase below destroys the queued element.
    const auto failure = failures.front();
    failures.erase(failures.begin());
    if (failure.endsSession) {
        m_current.reset();
        m_cachedToken.reset();
    }
    throw IdentityError(failure.code, QStringLiteral("injected failure %1").arg(failure.code));
}

std::optional<IdentityUser> FakeIdentityClient::currentUser() const { return m_current; }

QCoro::Task<IdentityUser> FakeIdentityClient::createUser(std::stop_token, QString email, QString password) {
    enter(Op::CreateUser);
    if (m_accounts.contains(email.toLower())) throw IdentityError(code::emailAlreadyInUse, "EMAIL_EXISTS");
    IdentityUser user{QStringLiteral("uid-%1").arg(m_accounts.size() + 1), email.toLower(), false, {"password"}};
    m_accounts[email.toLower()] = {user, password};
    m_current = user;
    m_cachedToken.reset();
    co_return user;
}

QCoro::Task<IdentityUser> FakeIdentityClient::signIn(std::stop_token, QString email, QString password) {
    enter(Op::SignIn);
    // Logged as typed and before the password check, so rejected attempts appear in signInEmails()
    // too.
    m_signInEmails.push_back(email);
    const auto it = m_accounts.find(email.toLower());
    // An unknown e-mail and a wrong password give the same code, so a caller cannot tell them
    // apart.
    if (it == m_accounts.end() || it->second.password != password)
        throw IdentityError(code::invalidCredential, "INVALID_LOGIN_CREDENTIALS");
    m_current = it->second.user;
    m_cachedToken.reset();
    co_return IdentityUser(*m_current);
}

// A provider sign-in signs in the account whose id is "uid-<provider>" when there is one.
QCoro::Task<IdentityUser> FakeIdentityClient::signIn(std::stop_token, ProviderCredential credential) {
    enter(Op::SignIn);
    m_credentials.push_back(credential);
    const auto uid = "uid-" + credential.providerId;
    const auto it = std::find_if(m_accounts.begin(), m_accounts.end(), [&](const auto &a) { return a.second.user.uid == uid; });
    // A user made up here is not added to m_accounts, so reloadUser() finds no match for it and
    // keeps it as it is.
    m_current = it != m_accounts.end() ? it->second.user : IdentityUser{uid, std::nullopt, true, {credential.providerId}};
    m_cachedToken.reset();
    co_return IdentityUser(*m_current);
}

QCoro::Task<> FakeIdentityClient::reauthenticate(std::stop_token, ProviderCredential credential) {
    enter(Op::Reauthenticate);
    m_credentials.push_back(credential);
    if (!m_current) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    if (credential.providerId == QStringLiteral("password")) {
        const auto it = m_accounts.find(credential.email.toLower());
        if (it == m_accounts.end() || it->second.password != credential.password)
            throw IdentityError(code::wrongPassword, "INVALID_PASSWORD");
    } else if (!m_current->providerIds.contains(credential.providerId)) {
        throw IdentityError(code::userMismatch, "USER_MISMATCH");
    }
    co_return;
}

void FakeIdentityClient::signOut() {
    // This is no coroutine, so an injected failure is thrown straight at the caller instead of
    // through a task.
    enter(Op::SignOut);
    m_current.reset();
    m_cachedToken.reset();
}

QCoro::Task<IdentityUser> FakeIdentityClient::reloadUser(std::stop_token) {
    enter(Op::Reload);
    if (!m_current) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // Searched by uid because accounts made without an e-mail have another kind of key.
    for (const auto &[email, account] : m_accounts)
        if (account.user.uid == m_current->uid) m_current = account.user;
    co_return IdentityUser(*m_current);
}

QCoro::Task<> FakeIdentityClient::sendEmailVerification(std::stop_token, ActionCodeSettings settings) {
    enter(Op::SendVerification);
    m_sent.push_back(std::move(settings));
    co_return;
}

QCoro::Task<QString> FakeIdentityClient::idToken(std::stop_token, bool forceRefresh) {
    enter(Op::IdToken);
    if (!m_current) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // The counter runs on across users and refreshes, so a forced refresh gives a different text:
    // "token-uid-1-1" is followed by "token-uid-1-2".
    if (forceRefresh || !m_cachedToken) m_cachedToken = QStringLiteral("token-%1-%2").arg(m_current->uid).arg(++m_tokens);
    co_return QString(*m_cachedToken);
}

QCoro::Task<> FakeIdentityClient::revokeAppleToken(std::stop_token, QString authorizationCode, QString redirectUri) {
    enter(Op::RevokeToken);
    if (!m_current) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // Code and redirect address are pushed together, so equal indexes in the two vectors belong to
    // one call.
    m_revoked.push_back(std::move(authorizationCode));
    m_revokedRedirects.push_back(std::move(redirectUri));
    co_return;
}

QCoro::Task<> FakeIdentityClient::deleteUser(std::stop_token) {
    enter(Op::DeleteUser);
    if (!m_current) throw IdentityError(code::userNotFound, "USER_NOT_FOUND");
    // Must come before the reset, since the predicate reads the uid through m_current.
    std::erase_if(m_accounts, [&](const auto &a) { return a.second.user.uid == m_current->uid; });
    m_current.reset();
    co_return;
}

void FakeIdentityClient::addUser(IdentityUser user, QString password, bool signedIn) {
    if (signedIn) m_current = user;
    // Taken before the move below empties `user`. An account without an e-mail is filed under its
    // lower-cased uid.
    const auto key = user.email.value_or(user.uid).toLower();
    m_accounts[key] = {std::move(user), std::move(password)};
}

// The account must exist under this e-mail: at() throws std::out_of_range otherwise.
void FakeIdentityClient::verifyAtService(const QString &email) { m_accounts.at(email.toLower()).user.emailVerified = true; }

int FakeIdentityClient::calls(Op op) const {
    const auto it = m_calls.find(op);
    return it == m_calls.end() ? 0 : it->second;
}

}  // namespace tolvan::identity

#pragma once
#include "identity/IdentityClient.h"
#include "identity/IdentityError.h"

#include <map>
#include <vector>

namespace tolvan::identity {

// An identity service in memory: password accounts by e-mail, a current user, and failures
// injected per operation. Every call completes at once.
class FakeIdentityClient final : public IdentityClient {
public:
    enum class Op { CreateUser, SignIn, Reauthenticate, SignOut, Reload, SendVerification, IdToken, RevokeToken, DeleteUser };

    std::optional<IdentityUser> currentUser() const override;
    QCoro::Task<IdentityUser> createUser(std::stop_token, QString email, QString password) override;
    QCoro::Task<IdentityUser> signIn(std::stop_token, QString email, QString password) override;
    QCoro::Task<IdentityUser> signIn(std::stop_token, ProviderCredential credential) override;
    QCoro::Task<> reauthenticate(std::stop_token, ProviderCredential credential) override;
    void signOut() override;
    QCoro::Task<IdentityUser> reloadUser(std::stop_token) override;
    QCoro::Task<> sendEmailVerification(std::stop_token, ActionCodeSettings settings) override;
    QCoro::Task<QString> idToken(std::stop_token, bool forceRefresh) override;
    QCoro::Task<> revokeAppleToken(std::stop_token, QString authorizationCode, QString redirectUri) override;
    QCoro::Task<> deleteUser(std::stop_token) override;

    // The next call of `op` fails with `code`.
    void failNext(Op op, int code) { m_failures[op].push_back({code, false}); }
    // The next call of `op` fails with `code` because the service refused the user's session: the
    // client signs out first, as the real one does when its refresh is refused.
    void endSessionOnNext(Op op, int code) { m_failures[op].push_back({code, true}); }
    // An account as the service has it; `signedIn` makes it the current user.
    void addUser(IdentityUser user, QString password, bool signedIn = false);
    // The user followed the verification link: the service knows the address as verified, but
    // the current user's facts change only when reloaded.
    void verifyAtService(const QString &email);

    int calls(Op op) const;
    const std::vector<ActionCodeSettings> &sentVerifications() const { return m_sent; }
    const std::vector<QString> &signInEmails() const { return m_signInEmails; }
    // The provider credentials of sign-ins and re-authentications, and the revoked codes, in order.
    const std::vector<ProviderCredential> &credentials() const { return m_credentials; }
    const std::vector<QString> &revokedCodes() const { return m_revoked; }
    const std::vector<QString> &revokedRedirectUris() const { return m_revokedRedirects; }
    int tokenCount() const { return m_tokens; }

private:
    struct Account {
        IdentityUser user;
        QString password;
    };
    void enter(Op op);
    std::map<QString, Account> m_accounts;  // by e-mail as given
    std::optional<IdentityUser> m_current;
    struct Failure {
        int code;
        bool endsSession;
    };
    std::map<Op, std::vector<Failure>> m_failures;
    std::map<Op, int> m_calls;
    std::vector<ActionCodeSettings> m_sent;
    std::vector<QString> m_signInEmails;
    std::vector<ProviderCredential> m_credentials;
    std::vector<QString> m_revoked;
    std::vector<QString> m_revokedRedirects;
    int m_tokens = 0;
    std::optional<QString> m_cachedToken;
};

}  // namespace tolvan::identity

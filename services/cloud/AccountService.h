#pragma once
#include "IdentityService.h"

#include "httpd/FailureThrottle.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::httpd {
class HttpRoutes;
struct HttpRequest;
}  // namespace tolvan::httpd

namespace tolvan::cloud {

class SqliteDatabase;

// The account half of the cloud, below "/tolvanRemoteAccess": the account's host directory,
// profile sync, pairing between Macs with pair codes and pairing grants, connection records and
// account removal; and, below "/firestore", the legacy single-host document. Every request needs
// a valid ID token of the identity half (signature, issuer, audience, expiry) whose address is
// verified; each user sees and changes only their own records. Host calls name the Mac by its
// host device id and its installation credential, which the service keeps (as a SHA-256) per
// account from the first call that names that Mac; once one account holds a credential for a
// Mac, another account is taken for that Mac only with the same credential. The previous-owner
// calls answer only with a credential that the previous owner's account holds for the Mac: the
// Mac itself, moved to another account. Failed pair codes are limited per account, per client
// address and overall.
// Failures are answered as {"reason": "..."}. State is an SQLite database in
// "<dataDir>/account/account.sqlite". Main thread only.
class AccountService {
public:
    // Throws std::runtime_error when the database cannot be opened.
    AccountService(const QString &dataDir, IdentitySettings settings);
    ~AccountService();

    void addRoutes(httpd::HttpRoutes &routes);

    struct Reply {
        int status = 200;
        nlohmann::json body;
        std::int64_t retryAfterSeconds = 0;  // sent as Retry-After when set
    };

private:
    struct Caller {
        std::string uid;
        std::string email;
    };

    Reply handle(const QByteArray &method, const QStringList &path, const httpd::HttpRequest &request);
    Reply handleDocument(const QByteArray &method, const QStringList &path, const httpd::HttpRequest &request);
    std::optional<Caller> authorise(const httpd::HttpRequest &request, Reply &refusal) const;

    Reply listHosts(const Caller &caller);
    Reply publishHost(const Caller &caller, const std::string &hostId, const nlohmann::json &body);
    Reply deleteAccount(const Caller &caller);
    Reply syncProfile(const Caller &caller);
    Reply hostCall(const Caller &caller, const std::string &hostId, const QByteArray &method, const QStringList &tail,
                   const nlohmann::json &body, const httpd::HttpRequest &request);
    Reply previousOwner(const Caller &caller, const nlohmann::json &body, bool release);

    // Whether `credential` is that of `hostId` for `uid`: the one kept for them, or else, kept from
    // now on, the first one named for a Mac that no account holds a credential for, or one that
    // another account holds for it.
    bool checkHost(const std::string &uid, const std::string &hostId, const std::string &credential);
    // The other accounts that hold `credential` for `hostId`.
    std::vector<std::string> previousOwners(const std::string &uid, const std::string &hostId,
                                            const std::string &credential);

    IdentitySettings m_settings;
    TokenSigner m_identityKeys;
    std::unique_ptr<SqliteDatabase> m_db;
    httpd::FailureThrottle m_pairCodeAttempts;
};

}  // namespace tolvan::cloud

#pragma once
#include "IdentityService.h"

#include <nlohmann/json.hpp>

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace tolvan::httpd {
class HttpRoutes;
struct HttpRequest;
}  // namespace tolvan::httpd

namespace tolvan::cloud {

// The account half of the cloud, below "/tolvanRemoteAccess": the account's host directory,
// profile sync, pairing between Macs with pair codes and pairing grants, connection records and
// account removal; and, below "/firestore", the legacy single-host document. Every request needs
// a valid ID token of the identity half (signature, issuer, audience, expiry) whose address is
// verified; each user sees and changes only their own records. Host calls name the Mac by its
// host device id and its installation credential, which the service keeps (as a SHA-256) from
// the first call that names that Mac. Failures are answered as {"reason": "..."}. State is an
// SQLite database in "<dataDir>/account/account.sqlite". Main thread only.
class AccountService {
public:
    // Throws std::runtime_error when the database cannot be opened.
    AccountService(const QString &dataDir, IdentitySettings settings);
    ~AccountService();

    void addRoutes(httpd::HttpRoutes &routes);

    struct Reply {
        int status = 200;
        nlohmann::json body;
    };

private:
    struct Caller {
        std::string uid;
        std::string email;
    };
    struct Database;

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

    // Whether `credential` is that of `hostId` of `uid`; the first credential named for a host is kept.
    bool checkHost(const std::string &uid, const std::string &hostId, const std::string &credential);

    IdentitySettings m_settings;
    TokenSigner m_identityKeys;
    std::unique_ptr<Database> m_db;
};

}  // namespace tolvan::cloud

#pragma once
#include "account/AccountUser.h"
#include "account/EndpointRegistryError.h"
#include "account/RegisteredHostEndpoint.h"
#include "async/Clock.h"
#include "defaults/Defaults.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::account {

// The client of the account's host directory behind the account service. Every host publishes
// its public endpoint there under its host device id; controllers list the hosts. The last
// listing of each user is kept in user defaults ("host-directory:<user id>") so that hosts can be
// shown before the network answers, and a recovery file "host-directory-recovery.json" in the
// application-support folder is imported into that cache once per user. It also removes the
// legacy single-host record "primary" of the document store.
//
// A plain value: the session, the user, the defaults and the clock must outlive it. Network
// operations run on the main loop, fetch the user's ID token once and retry 429, 5xx and
// transport failures twice after 1 s and 2 s. They fail with EndpointRegistryError, the identity
// client's error, the HTTP client's error, the JSON reader's DecodingError, or async::Cancelled.
class EndpointRegistry {
public:
    static constexpr std::chrono::seconds kRequestTimeout{15};

    struct Places {
        std::string accountServiceBaseURL;      // https://host/tolvanRemoteAccess
        std::string documentStoreBaseURL;       // base of the document store's REST API
        std::optional<QString> applicationSupportDir;  // none: no recovery file to import
    };

    EndpointRegistry(std::shared_ptr<http::HttpClient> session, std::string projectID, Places places,
                     AccountUser &user, defaults::Defaults &defaults, async::Clock &clock);

    QCoro::Task<> publishHostEndpoint(std::stop_token stop, protocol::Url url, protocol::Uuid hostDeviceID,
                                      std::string displayName, std::string userID) const;
    // Sorted by host device id. Documents that cannot be read are skipped and logged.
    QCoro::Task<std::vector<RegisteredHostEndpoint>> listHosts(std::stop_token stop, std::string userID) const;
    // The user's last listing, or the hosts of a matching recovery file; never fails.
    std::vector<RegisteredHostEndpoint> cachedHosts(const std::string &userID) const;
    QCoro::Task<> removeLegacyPrimaryHost(std::stop_token stop, protocol::Uuid hostDeviceID, std::string userID) const;

private:
    QCoro::Task<std::string> idToken(std::stop_token stop, const std::string &userID) const;
    QCoro::Task<http::HttpResponse> performDirectoryRequest(std::stop_token stop, http::HttpRequest request) const;
    void cacheHosts(const std::vector<RegisteredHostEndpoint> &hosts, const std::string &userID) const;
    http::HttpRequest request(QByteArray method, std::string url, const std::string &token) const;

    std::shared_ptr<http::HttpClient> m_session;
    std::string m_projectID;
    Places m_places;
    AccountUser *m_user;
    defaults::Defaults *m_defaults;
    async::Clock *m_clock;
};

}  // namespace tolvan::account

#pragma once
#include "core/JsonCodec.h"
#include "hostservices/AcmeIssuer.h"
#include "http/HttpClient.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices {

// Makes the agent's Caddy serve the host's public route, through Caddy's admin API: it asks
// whether the running configuration names the public host already and, only when it does not,
// loads the whole route configuration (see routeCaddyfile). Caddy's running configuration is
// the only state; when the agent restarts Caddy with its bootstrap configuration, the next call
// loads the route again.
//
// Main thread only; every request suspends, nothing blocks. The session and the clock must
// outlive the route. Two overlapping calls are not excluded: both may load.
class CaddyRoute {
public:
    static constexpr std::chrono::seconds kQueryTimeout{5};
    static constexpr std::chrono::seconds kLoadTimeout{10};

    struct Settings {
        QString adminBaseURL = QStringLiteral("http://127.0.0.1:2019");
        // The bundle's Caddy, whose "caddy version" is read once, at the first load, to know
        // whether it takes ACME profiles. Empty: it is taken to be older than 2.10.
        QString caddyExecutable;
        AcmeIssuer acmeIssuer;
    };

    CaddyRoute(std::shared_ptr<http::HttpClient> session, async::Clock &clock, Settings settings);

    // Makes Caddy serve `publicURL`'s host with `revision` in the revision header (none:
    // "existing-route"). The URL's scheme must be "https" as written and its host a dotted quad;
    // the revision an upper-case UUID. Nothing is loaded when Caddy names the host already, even
    // for a new revision. Throws account::EndpointRegistryError (invalidEndpoint) for a URL or
    // revision of another form, a query answered outside 200 to 299 or a refused load; the HTTP
    // client's error when the admin API does not answer (5 s for the query, 10 s for the load);
    // protocol::DecodingError when the query's body is not a JSON object or array; or
    // async::Cancelled.
    QCoro::Task<> ensureCaddyRoute(std::stop_token stop, std::string publicURL, std::optional<std::string> revision);

    // Whether `value` holds `host` as a whole string, at any depth: array elements and object
    // member values are searched, member names are not; the comparison is exact.
    static bool configValueContainsHost(const protocol::Json &value, const std::string &host);

private:
    QCoro::Task<bool> caddyConfigContainsHost(std::stop_token stop, const std::string &host);
    QCoro::Task<> loadCaddyRoute(std::stop_token stop, const std::string &host, const std::string &revision);
    QCoro::Task<bool> acceptsAcmeProfiles(std::stop_token stop);

    std::shared_ptr<http::HttpClient> m_session;
    async::Clock &m_clock;
    Settings m_settings;
    std::optional<bool> m_acceptsAcmeProfiles;  // read once, when a version could be read
};

}  // namespace tolvan::hostservices

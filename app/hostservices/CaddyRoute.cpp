/*
 * Puts the public host into a running Caddy by querying its admin API first and posting a complete
 * Caddyfile only when the query does not find the host. ensureCaddyRoute validates its input, then
 * awaits the query and, if needed, the load, which first settles whether the Caddyfile may name an
 * ACME profile. What is kept between calls is the answer to that version question; whether the
 * route is there is asked of Caddy each time.
 */
#include "hostservices/CaddyRoute.h"

#include "account/EndpointRegistryError.h"
#include "hostservices/CaddyVersion.h"
#include "hostservices/RouteCaddyfile.h"
#include "http/UrlParts.h"
#include "log/Log.h"

namespace tolvan::hostservices {
namespace {

using account::EndpointRegistryError;
using protocol::Json;

[[noreturn]] void invalidEndpoint() { throw EndpointRegistryError(EndpointRegistryError::Case::invalidEndpoint); }

// Redirects count as failures too: 204 passes, 304 does not.
bool success(int status) { return status >= 200 && status <= 299; }

}  // namespace

CaddyRoute::CaddyRoute(std::shared_ptr<http::HttpClient> session, async::Clock &clock, Settings settings)
    : m_session(std::move(session)), m_clock(clock), m_settings(std::move(settings)) {}

QCoro::Task<> CaddyRoute::ensureCaddyRoute(std::stop_token stop, std::string publicURL,
                                           std::optional<std::string> revision) {
    const auto parts = http::UrlParts::split(publicURL);
    if (!parts || parts->scheme != "https" || !parts->host || parts->host->empty()) invalidEndpoint();
    // Lives in this coroutine's frame, because both helpers below take it by reference and still
    // use it after they suspend.
    const std::string host = *parts->host;
    // Both go into the configuration as they are: refuse anything but the forms they have.
    if (!isDottedQuad(host) || (revision && !isRouteRevision(*revision))) invalidEndpoint();

    if (co_await caddyConfigContainsHost(stop, host)) co_return;
    // The temporary revision string lasts until the awaited load has ended, so the load may hold
    // it by reference.
    co_await loadCaddyRoute(stop, host, revision.value_or(std::string(kExistingRouteRevision)));
}

bool CaddyRoute::configValueContainsHost(const Json &value, const std::string &host) {
    if (value.is_string()) return value.get_ref<const std::string &>() == host;
    if (value.is_array() || value.is_object()) {
        // Iterating a JSON object yields its member values, so a server whose name equals the host
        // does not match, while the same string inside a nested matcher array does.
        for (const auto &member : value) {
            if (configValueContainsHost(member, host)) return true;
        }
    }
    return false;
}

QCoro::Task<bool> CaddyRoute::caddyConfigContainsHost(std::stop_token stop, const std::string &host) {
    http::HttpRequest request;
    request.url = m_settings.adminBaseURL + QStringLiteral("/config/apps/http/servers");
    request.timeout = kQueryTimeout;
    const auto response = co_await m_session->send(std::move(request), stop);
    // Checked before parsing, so an error answer ends as invalidEndpoint and its body is never
    // taken for a configuration.
    if (!success(response.status)) invalidEndpoint();
    const Json config =
        protocol::parseJson(std::string_view(response.body.constData(), static_cast<std::size_t>(response.body.size())));
    if (!config.is_object() && !config.is_array()) {
        throw protocol::DecodingError(protocol::DecodingError::Kind::DataCorrupted, {},
                                      "The configuration is neither an object nor an array.");
    }
    co_return configValueContainsHost(config, host);
}

QCoro::Task<> CaddyRoute::loadCaddyRoute(std::stop_token stop, const std::string &host, const std::string &revision) {
    // Settled before the text is built: a Caddy older than 2.10 would refuse the whole
    // configuration over the profile property.
    const bool profiles = co_await acceptsAcmeProfiles(stop);
    const std::string caddyfile = routeCaddyfile(host, revision, profiles, m_settings.acmeIssuer);
    http::HttpRequest request;
    request.method = "POST";
    request.url = m_settings.adminBaseURL + QStringLiteral("/load");
    // Caddy's load endpoint expects JSON by default; this type makes it adapt the body from
    // Caddyfile syntax. A successful load replaces the entire running configuration.
    request.headers.emplace_back("Content-Type", "text/caddyfile");
    request.body = QByteArray::fromStdString(caddyfile);
    request.timeout = kLoadTimeout;
    const auto response = co_await m_session->send(std::move(request), stop);
    if (!success(response.status)) {
        qCWarning(log::hostConnection, "Caddy refused the route for %s with status %d", host.c_str(), response.status);
        invalidEndpoint();
    }
    qCInfo(log::hostConnection, "Caddy serves the route for %s, revision %s", host.c_str(), revision.c_str());
}

QCoro::Task<bool> CaddyRoute::acceptsAcmeProfiles(std::stop_token stop) {
    // The optional tells "not read yet" from a known false, so an old Caddy is not asked again
    // either.
    if (m_acceptsAcmeProfiles) co_return *m_acceptsAcmeProfiles;
    // Leaves the cached answer unset, as there was no version to read.
    if (m_settings.caddyExecutable.isEmpty()) co_return false;
    const auto version = co_await CaddyVersion::read(stop, m_clock, m_settings.caddyExecutable);
    if (!version) {
        // Asked again at the next load. Without the profile the route works on every Caddy.
        qCWarning(log::hostConnection, "Could not read the version of %s; loading the route without an ACME profile",
                  qUtf8Printable(m_settings.caddyExecutable));
        co_return false;
    }
    // Set only from a version that was read, for instance true for 2.10.0 and false for 2.6.2.
    m_acceptsAcmeProfiles = version->acceptsAcmeProfiles();
    co_return *m_acceptsAcmeProfiles;
}

}  // namespace tolvan::hostservices

/*
 * Sends a route to the services first; their boolean reply decides whether the polling loop runs
 * at all. A malformed address and an exhausted loop end in the same invalidEndpoint error, while a
 * failure of the route command passes through unchanged.
 */
#include "hostservices/HostServicesRoute.h"

#include "account/EndpointRegistryError.h"
#include "async/Clock.h"
#include "hostservices/HostServiceControl.h"
#include "http/HttpError.h"
#include "log/Log.h"

namespace tolvan::hostservices {
namespace {

using account::EndpointRegistryError;

}  // namespace

HostServicesRoute::HostServicesRoute(HostServiceControl &services, std::shared_ptr<http::HttpClient> session,
                                     async::Clock &clock, QString mediaReadinessURL)
    : m_services(services), m_session(std::move(session)), m_clock(clock),
      m_mediaReadinessURL(std::move(mediaReadinessURL)) {}

QCoro::Task<> HostServicesRoute::applyHostServicesRoute(std::stop_token stop, QString publicIPv4, QString privateIPv4,
                                                        std::uint16_t liveKitTCPPort, std::uint16_t liveKitUDPPort,
                                                        HostServiceControl::CommandPrecondition precondition) {
    if (publicIPv4.count(u'.') != 3) throw EndpointRegistryError(EndpointRegistryError::Case::invalidEndpoint);
    const bool restarted =
        co_await m_services.applyRoute(stop, publicIPv4, privateIPv4, liveKitTCPPort, liveKitUDPPort,
                                       std::move(precondition));
    if (restarted) co_await waitForMediaServer(stop);
}

QCoro::Task<> HostServicesRoute::waitForMediaServer(std::stop_token stop) {
    // If every request runs into its time-out, this takes about 20 × (1 s + 250 ms) = 25 s, as the
    // pause follows the last failure too.
    for (int attempt = 1; attempt <= kMediaAttempts; ++attempt) {
        // Built anew for each attempt because send() is given the request by move.
        http::HttpRequest request;
        request.url = m_mediaReadinessURL;
        request.timeout = kMediaRequestTimeout;
        try {
            co_await m_session->send(std::move(request), stop);
            co_return;
        } catch (const http::HttpError &) {
            // Not up yet; async::Cancelled is no HttpError and ends the wait.
        }
        // The pause stands after the handler because co_await is not allowed inside a catch block.
        co_await m_clock.sleepFor(stop, kMediaPause);
    }
    qCWarning(log::hostConnection, "The media server did not answer after %d attempts", kMediaAttempts);
    throw EndpointRegistryError(EndpointRegistryError::Case::invalidEndpoint);
}

}  // namespace tolvan::hostservices

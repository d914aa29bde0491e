#pragma once
#include "hostservices/router/PortMapping.h"
#include "hostservices/router/PortMappingEntry.h"
#include "hostservices/router/UPnPService.h"
#include "http/HttpRequest.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tolvan::async {
class Clock;
}
namespace tolvan::http {
class HttpClient;
}

namespace tolvan::hostservices::router {

class RouterAccess;

// The router's UPnP IGD connection service: SSDP discovery (cached for 30 s), the description
// fetch, and the SOAP actions of port mapping. Only the gateway's own answers count: an SSDP
// answer from another sender, or a description or control URL that is not http on the gateway's
// address, is ignored, so no host of the LAN can choose where the mapping requests go. Failures
// are NATPortMappingCoordinatorError or the HTTP client's HttpError. Main thread only; the
// coordinator is its one caller.
class UPnPGatewayClient {
public:
    using Arguments = std::vector<std::pair<QString, QString>>;

    // `access`, `http` and `clock` must outlive the client.
    UPnPGatewayClient(const RouterAccess &access, http::HttpClient &http, async::Clock &clock);

    // Searches for the gateway and fetches each description it announces as the answer comes,
    // in the order first received; the first usable one ends the search, and without one the
    // search window is waited out for more. A description the previous search announced too is
    // not logged again, so a router that stays the same is named once.
    QCoro::Task<UPnPService> discoverGatewayService(std::stop_token stop);
    // One HTTP exchange with the router, retried on lost connections, refusals and time-outs.
    QCoro::Task<http::HttpResponse> performGatewayRequest(std::stop_token stop, http::HttpRequest request);
    void forgetService();
    const std::optional<UPnPService> &cachedService() const { return m_cachedService; }

    QCoro::Task<QByteArray> sendSOAPAction(std::stop_token stop, QString action, Arguments arguments,
                                           UPnPService service);
    QCoro::Task<QString> externalIPAddress(std::stop_token stop, UPnPService service);
    QCoro::Task<PortMappingEntry> specificPortMappingEntry(std::stop_token stop, quint16 externalPort,
                                                           QString transport, UPnPService service);
    // The entry, or none when the port is free (fault 714 or NoSuchEntry).
    QCoro::Task<std::optional<PortMappingEntry>> checkPortOwner(std::stop_token stop, quint16 externalPort,
                                                                QString transport, UPnPService service);
    QCoro::Task<> ensureUPnPMapping(std::stop_token stop, PortMapping mapping, QString internalClient,
                                    QString description, quint32 lease, UPnPService service);
    // Whether every mapping is in place, enabled, for `internalClient`; never fails.
    QCoro::Task<bool> verifyPortSet(std::stop_token stop, std::vector<PortMapping> mappings, QString internalClient,
                                    UPnPService service);
    QCoro::Task<> deletePortMapping(std::stop_token stop, quint16 externalPort, QString transport,
                                    UPnPService service);

    // This machine's IPv4 toward the host of `url`, or none.
    static std::optional<QString> localIPv4TowardGateway(const QString &url);

private:
    bool isOnGateway(const QString &url, const QString &gateway) const;
    // The connection service of the description at `location`; none when it cannot be fetched
    // or parsed or names no usable service.
    QCoro::Task<std::optional<UPnPService>> describe(std::stop_token stop, QString location, QString gateway);

    const RouterAccess &m_access;
    http::HttpClient &m_http;
    async::Clock &m_clock;
    std::optional<UPnPService> m_cachedService;
    std::optional<std::chrono::steady_clock::time_point> m_discoveryExpiresAt;
    std::vector<QString> m_announcedLocations;  // what the previous search's answers announced
};

}  // namespace tolvan::hostservices::router

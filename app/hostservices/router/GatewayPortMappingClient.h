#pragma once
#include "async/AsyncMutex.h"
#include "hostservices/router/GatewayLease.h"
#include "hostservices/router/GatewayMapping.h"
#include "hostservices/router/GatewayPortMappingClientError.h"
#include "hostservices/router/RouterRoute.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QString>

#include <chrono>
#include <map>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace tolvan::async {
class Clock;
}

namespace tolvan::hostservices::router {

class RouterAccess;

// Opens the host's public ports on the router with PCP (RFC 6887) or NAT-PMP (RFC 6886): the
// three route ports on one public IPv4, renewed from a cache, and port 80 for a certificate.
// One caller at a time: every operation holds the client's mutex until it ends. The UDP
// exchanges wait on the injected clock without blocking the main thread. Main thread only.
class GatewayPortMappingClient {
public:
    using Route = RouterRoute;
    using ClientError = GatewayPortMappingClientError;
    enum class Backend { pcp, natPMP };
    struct Network {
        QString gatewayIPv4;
        QString privateIPv4;
        bool operator==(const Network &) const = default;
    };

    static constexpr quint16 kHttpsInternalPort = 8443;
    static constexpr quint32 kRouteLifetime = 3600;
    static constexpr quint16 kCertificateInternalPort = 8081;
    static constexpr quint32 kCertificateLifetime = 180;

    // `access` and `clock` must outlive the client.
    GatewayPortMappingClient(const RouterAccess &access, async::Clock &clock);

    // Maps (or renews, or answers from the cache) the three route ports. Throws ClientError, or
    // RouterAccessError when the router may not be contacted.
    QCoro::Task<Route> ensureRoute(std::stop_token stop, quint16 httpsPort, quint16 liveKitTCPPort,
                                   quint16 liveKitUDPPort);
    // Maps public port 80 to 8081/TCP for 180 s with the route's protocol. Throws ClientError.
    QCoro::Task<> mapCertificatePort(std::stop_token stop);
    // Deletes the certificate mapping; never fails.
    QCoro::Task<> releaseCertificatePort(std::stop_token stop);
    // Deletes the route's mappings and the certificate mapping, then forgets the route; never fails.
    QCoro::Task<> releaseRoute(std::stop_token stop);
    // Forget the route (mappings on the router are left to expire).
    void reset();
    void resetForNetwork(const Network &network);
    // Requests every mapping with one protocol, all or nothing.
    QCoro::Task<std::vector<GatewayLease>> map(std::stop_token stop, std::vector<GatewayMapping> mappings,
                                               Backend backend, QString gateway, QString privateIPv4,
                                               quint32 lifetime);
    // One request and its answer, in up to three attempts (250 ms, 500 ms, 1 s). Throws
    // gatewayUnavailable or unsupported.
    QCoro::Task<QByteArray> exchange(std::stop_token stop, QByteArray request, QString gateway);

    std::optional<Backend> backend() const { return m_backend; }
    // The public address the router's NAT-PMP answer named during the last ensureRoute(), also
    // when the mapping failed afterwards.
    const std::optional<QString> &toldPublicIPv4() const { return m_toldPublicIPv4; }
    const std::optional<Network> &network() const { return m_network; }
    const std::vector<GatewayLease> &runtimeLeases() const { return m_runtimeLeases; }
    const std::optional<GatewayLease> &certificateLease() const { return m_certificateLease; }
    // The PCP nonce kept for (internal port, transport), if any.
    std::optional<QByteArray> pcpNonce(quint16 internalPort, GatewayTransport transport) const;

private:
    using MappingKey = std::pair<quint16, GatewayTransport>;
    // A nonce stays as long as a mapping made with it may live on the router: a router that
    // still holds the mapping refuses a new nonce for it until the lease ends.
    struct KeptNonce {
        QByteArray nonce;
        std::chrono::steady_clock::time_point keepUntil;
    };

    Network discoverNetwork() const;
    QCoro::Task<QString> natPMPPublicIPv4(std::stop_token stop, QString gateway);
    QCoro::Task<GatewayLease> natPMPMap(std::stop_token stop, GatewayMapping mapping, QString publicIPv4,
                                        QString gateway, quint32 lifetime);
    QCoro::Task<GatewayLease> pcpMap(std::stop_token stop, GatewayMapping mapping, QString privateIPv4,
                                     QString gateway, QByteArray nonce, quint32 lifetime,
                                     std::optional<QString> suggestedExternalIPv4);
    // Sends `deletion` for a mapping request that got no answer, once, without waiting for its own.
    void withdraw(const QByteArray &deletion, quint16 internalPort, const QString &gateway);
    QCoro::Task<> deleteLease(std::stop_token stop, GatewayLease lease, Backend backend, Network network);
    QCoro::Task<> deleteLeases(std::stop_token stop, std::vector<GatewayLease> leases, Backend backend,
                               Network network);
    QCoro::Task<std::vector<GatewayLease>> mapUnlocked(std::stop_token stop, std::vector<GatewayMapping> mappings,
                                                       Backend backend, QString gateway, QString privateIPv4,
                                                       quint32 lifetime);
    QByteArray nonceFor(const MappingKey &key, quint32 lifetime);
    void keepNonceFor(const MappingKey &key, quint32 lifetime);
    // Where a reset or a failure would otherwise drop the nonces: only those whose leases have ended go.
    void forgetEndedNonces();
    void forgetRoute();
    static QByteArray makePCPNonce();

    const RouterAccess &m_access;
    async::Clock &m_clock;
    std::optional<Backend> m_backend;
    std::optional<Network> m_network;
    std::vector<GatewayLease> m_runtimeLeases;
    std::optional<GatewayLease> m_certificateLease;
    std::optional<Route> m_lastRoute;
    std::optional<QString> m_toldPublicIPv4;
    std::optional<std::chrono::steady_clock::time_point> m_renewAfter;  // none: the distant past
    std::map<MappingKey, KeptNonce> m_pcpNonces;
    async::AsyncMutex m_mutex;
};

}  // namespace tolvan::hostservices::router

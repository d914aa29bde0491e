/*
 * Keeps a route of three port mappings alive on the local router, plus a temporary one for
 * external port 80, over PCP or NAT-PMP. ensureRoute must succeed first, because it settles the
 * backend and network that the certificate and release calls use. Public coroutines hold m_mutex
 * throughout and work through mapUnlocked and deleteLease, which end in one UDP exchange per
 * request. PCP nonces outlive the route state, since the router ties a mapping to the nonce that
 * made it.
 */
#include "hostservices/router/GatewayPortMappingClient.h"

#include "async/Clock.h"
#include "hostservices/router/GatewayMessages.h"
#include "hostservices/router/Ipv4Text.h"
#include "hostservices/router/RouterAccess.h"
#include "log/Log.h"
#include "net/DatagramChannel.h"
#include "net/LocalAddress.h"

#include <arpa/inet.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace tolvan::hostservices::router {

namespace {

using namespace std::chrono_literals;
using Error = GatewayPortMappingClientError;
namespace msg = gatewaymessages;

// A silent gateway costs 250 + 500 + 1000 = 1750 ms per exchange before it counts as unsupported.
constexpr std::array kAttemptTimeouts{250ms, 500ms, 1000ms};
constexpr qsizetype kReceiveBuffer = 1100;
constexpr auto kMinimumRenewal = 30s;

// The gateway as a socket address, as inet_pton reads its text.
std::optional<QHostAddress> gatewayAddress(const QString &text) {
    in_addr address{};
    if (::inet_pton(AF_INET, text.toLatin1().constData(), &address) != 1) return std::nullopt;
    // inet_pton stores the address in network byte order, while QHostAddress takes an integer in
    // host order.
    return QHostAddress(ntohl(address.s_addr));
}

}  // namespace

GatewayPortMappingClient::GatewayPortMappingClient(const RouterAccess &access, async::Clock &clock)
    : m_access(access), m_clock(clock) {}

std::optional<QByteArray> GatewayPortMappingClient::pcpNonce(quint16 internalPort, GatewayTransport transport) const {
    const auto it = m_pcpNonces.find({internalPort, transport});
    if (it == m_pcpNonces.end()) return std::nullopt;
    return it->second.nonce;
}

// Finds the gateway and this host's address toward it. The pair identifies the network: a change
// of either makes ensureRoute drop what it knew. Every failure to find one is reported as
// gatewayUnavailable.
GatewayPortMappingClient::Network GatewayPortMappingClient::discoverNetwork() const {
    const std::optional<QHostAddress> gateway = m_access.gateway();
    if (!gateway || gateway->protocol() != QAbstractSocket::IPv4Protocol) throw Error(Error::Case::gatewayUnavailable);
    const QString text = gateway->toString();
    if (!ipv4Octets(text)) throw Error(Error::Case::gatewayUnavailable);
    const auto local = net::localIPv4Toward(*gateway, m_access.gatewayPort());
    if (!local) throw Error(Error::Case::gatewayUnavailable);
    return {text, local->toString()};
}

QCoro::Task<GatewayPortMappingClient::Route> GatewayPortMappingClient::ensureRoute(std::stop_token stop,
                                                                                   quint16 httpsPort,
                                                                                   quint16 liveKitTCPPort,
                                                                                   quint16 liveKitUDPPort) {
    const auto lock = co_await m_mutex.lock(stop);
    // Cleared on every call, even one answered from the cache, so an address told during an
    // earlier call is not taken for a new one.
    m_toldPublicIPv4.reset();
    const Network network = discoverNetwork();
    // This comes before the cache test because it clears m_lastRoute, so a route from another
    // network is not returned. The old mappings get no delete request.
    if (!m_network || *m_network != network) resetForNetwork(network);
    // Until m_renewAfter the stored route is returned without asking the router, and
    // refreshedRoutes is false to tell the caller so.
    if (m_lastRoute && m_backend && m_renewAfter && m_clock.monotonicTime() < *m_renewAfter) {
        Route cached = *m_lastRoute;
        cached.refreshedRoutes = false;
        co_return cached;
    }

    std::vector<GatewayMapping> mappings;
    // A renewal asks for the external ports already granted, not for the arguments: if 8443 was
    // asked for and 50443 granted, it suggests 50443 so that the public port can stay the same.
    if (m_runtimeLeases.size() == 3) {
        for (const auto &lease : m_runtimeLeases) {
            mappings.push_back({lease.mapping.internalPort, lease.externalPort, lease.mapping.transport});
        }
    } else {
        mappings = {{kHttpsInternalPort, httpsPort, GatewayTransport::tcp},
                    {liveKitTCPPort, liveKitTCPPort, GatewayTransport::tcp},
                    {liveKitUDPPort, liveKitUDPPort, GatewayTransport::udp}};
    }
    // A backend that has worked is the sole one tried until forgetRoute clears it; otherwise PCP
    // goes first and NAT-PMP is the fallback.
    const std::vector<Backend> backends =
        m_backend ? std::vector<Backend>{*m_backend} : std::vector<Backend>{Backend::pcp, Backend::natPMP};

    std::optional<Error> lastError;
    for (const Backend backend : backends) {
        std::vector<GatewayLease> leases;
        try {
            leases = co_await mapUnlocked(stop, mappings, backend, network.gatewayIPv4, network.privateIPv4,
                                          kRouteLifetime);
        } catch (const Error &e) {
            lastError = e;
            // Drops just the nonces whose time has run out. Those of the failed attempt usually
            // stay, as the router may still hold a mapping made with them.
            if (backend == Backend::pcp) forgetEndedNonces();
            continue;
        }
        const bool onePublicAddress = leases.size() == 3 && leases[0].publicIPv4 == leases[1].publicIPv4 &&
                                      leases[1].publicIPv4 == leases[2].publicIPv4;
        // The media server binds the ports it asked for, and the router forwards the ports it
        // granted: other media ports than those asked for would break the media route.
        const bool mediaPortsAsAsked = leases.size() == 3 && leases[1].externalPort == leases[1].mapping.internalPort &&
                                       leases[2].externalPort == leases[2].mapping.internalPort;
        if (onePublicAddress && mediaPortsAsAsked) {
            // State is written only once the leases have passed both tests, so a failed attempt
            // does not overwrite the earlier route with a partial one.
            m_backend = backend;
            m_network = network;
            m_runtimeLeases = leases;
            m_lastRoute = Route{leases[0].publicIPv4, network.privateIPv4, leases[0].externalPort,
                                leases[1].externalPort, leases[2].externalPort, true};
            // The lease that ends first sets the pace. Lifetimes of 3600, 3600 and 600 seconds
            // renew after 300; a shortest lifetime of 40 gives 20, which is raised to the minimum
            // of 30.
            const quint32 shortest = std::min({leases[0].lifetime, leases[1].lifetime, leases[2].lifetime});
            const auto half = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                std::chrono::duration<double>(0.5 * shortest));
            m_renewAfter = m_clock.monotonicTime() + std::max<std::chrono::steady_clock::duration>(half, kMinimumRenewal);
            co_return Route(*m_lastRoute);
        }
        // The unusable mappings are given back before the next backend is tried, so that they do
        // not hold the ports it is about to ask for.
        co_await deleteLeases(stop, leases, backend, network);
        lastError = onePublicAddress
                        ? Error::rejected(QStringLiteral("the router granted other media ports than those asked for"))
                        : Error::invalidResponse(QStringLiteral("the mapped ports did not share one public IPv4 address"));
        if (backend == Backend::pcp) forgetEndedNonces();
    }
    // lastError is set by now: the list of backends is not empty, and a pass that does not return
    // stores an error.
    throw *lastError;
}

// Maps external port 80 to the certificate port, using the backend and network of the current
// route. Without a route it throws unsupported and sends nothing.
QCoro::Task<> GatewayPortMappingClient::mapCertificatePort(std::stop_token stop) {
    const auto lock = co_await m_mutex.lock(stop);
    if (!m_backend || !m_network) throw Error(Error::Case::unsupported);
    const Backend backend = *m_backend;
    const Network network = *m_network;
    const std::vector<GatewayMapping> certificate{{kCertificateInternalPort, 80, GatewayTransport::tcp}};
    const auto leases = co_await mapUnlocked(stop, certificate, backend,
                                             network.gatewayIPv4, network.privateIPv4, kCertificateLifetime);
    const GatewayLease &lease = leases.front();
    // No other port will do, since the ACME HTTP challenge connects to port 80. If the router
    // grants 8080 instead, that mapping is deleted and 8080 is reported in the error.
    if (lease.externalPort == 80) {
        m_certificateLease = lease;
        co_return;
    }
    co_await deleteLease(stop, lease, backend, network);
    throw Error(Error::Case::certificatePortUnavailable, QString(), lease.externalPort);
}

QCoro::Task<> GatewayPortMappingClient::releaseCertificatePort(std::stop_token stop) {
    const auto lock = co_await m_mutex.lock(stop);
    if (!m_backend || !m_network || !m_certificateLease) co_return;
    co_await deleteLease(stop, *m_certificateLease, *m_backend, *m_network);
    // Reached even when the router refused or ignored the delete, because deleteLease swallows
    // those errors; a second call then does nothing.
    m_certificateLease.reset();
}

QCoro::Task<> GatewayPortMappingClient::releaseRoute(std::stop_token stop) {
    const auto lock = co_await m_mutex.lock(stop);
    if (!m_backend || !m_network) co_return;
    // The leases are copied because the members stay in place until the deletes are done;
    // forgetRoute clears them afterwards.
    auto leases = m_runtimeLeases;
    if (m_certificateLease) leases.push_back(*m_certificateLease);
    co_await deleteLeases(stop, std::move(leases), *m_backend, *m_network);
    forgetRoute();
}

// Clears the route but leaves m_network and the nonces that are still running. A later mapping of
// the same port can then reuse the nonce the router knows.
void GatewayPortMappingClient::forgetRoute() {
    m_backend.reset();
    m_runtimeLeases.clear();
    m_certificateLease.reset();
    m_lastRoute.reset();
    m_renewAfter.reset();
    forgetEndedNonces();
}

// Sends nothing to the router, so mappings still open there last until their lifetime ends. Use
// releaseRoute to have them deleted.
void GatewayPortMappingClient::reset() {
    forgetRoute();
    m_network.reset();
}

void GatewayPortMappingClient::resetForNetwork(const Network &network) {
    forgetRoute();
    m_network = network;
}

// The locking entry to mapUnlocked. Code that already holds m_mutex, such as ensureRoute, calls
// mapUnlocked directly.
QCoro::Task<std::vector<GatewayLease>> GatewayPortMappingClient::map(std::stop_token stop,
                                                                     std::vector<GatewayMapping> mappings,
                                                                     Backend backend, QString gateway,
                                                                     QString privateIPv4, quint32 lifetime) {
    const auto lock = co_await m_mutex.lock(stop);
    co_return co_await mapUnlocked(stop, std::move(mappings), backend, std::move(gateway), std::move(privateIPv4),
                                   lifetime);
}

// Maps all or nothing, in the order given. If the third of three mappings fails, the first two are
// deleted and the third's error is thrown. The caller must hold m_mutex.
QCoro::Task<std::vector<GatewayLease>> GatewayPortMappingClient::mapUnlocked(std::stop_token stop,
                                                                             std::vector<GatewayMapping> mappings,
                                                                             Backend backend, QString gateway,
                                                                             QString privateIPv4, quint32 lifetime) {
    QString publicIPv4;
    // Asked once up front, because NAT-PMP mapping answers do not carry the address; each lease is
    // given this one.
    if (backend == Backend::natPMP) publicIPv4 = co_await natPMPPublicIPv4(stop, gateway);
    std::vector<GatewayLease> leases;
    std::optional<Error> failure;
    for (const auto &mapping : mappings) {
        try {
            if (backend == Backend::natPMP) {
                leases.push_back(co_await natPMPMap(stop, mapping, publicIPv4, gateway, lifetime));
            } else {
                const MappingKey key{mapping.internalPort, mapping.transport};
                const QByteArray nonce = nonceFor(key, lifetime);
                GatewayLease lease = co_await pcpMap(stop, mapping, privateIPv4, gateway, nonce, lifetime, std::nullopt);
                // The router may grant a longer lifetime than was asked, and the nonce has to last
                // as long as the mapping.
                keepNonceFor(key, lease.lifetime);
                leases.push_back(std::move(lease));
            }
        } catch (const Error &e) {
            // The error is carried out of the handler because co_await is not allowed inside a
            // catch block, and the cleanup has to await.
            failure = e;
            break;
        }
    }
    if (failure) {
        // Named, not a temporary inside the co_await: GCC 12 destroys such temporaries twice.
        const Network network{gateway, privateIPv4};
        co_await deleteLeases(stop, leases, backend, network);
        throw *failure;
    }
    co_return leases;
}

// Returns the nonce kept for this port and transport, or makes one. Reuse matters: a router
// recognises a renewal or delete by the nonce of the original request.
QByteArray GatewayPortMappingClient::nonceFor(const MappingKey &key, quint32 lifetime) {
    auto it = m_pcpNonces.find(key);
    if (it == m_pcpNonces.end()) it = m_pcpNonces.emplace(key, KeptNonce{makePCPNonce(), m_clock.monotonicTime()}).first;
    keepNonceFor(key, lifetime);  // before the request goes out: the router may act on it unanswered
    return it->second.nonce;
}

// Only ever extends the time. With 600 seconds left, a lifetime of 120 changes nothing and one of
// 3600 moves the end to 3600 seconds from now. An unknown key is ignored.
void GatewayPortMappingClient::keepNonceFor(const MappingKey &key, quint32 lifetime) {
    const auto it = m_pcpNonces.find(key);
    if (it == m_pcpNonces.end()) return;
    it->second.keepUntil = std::max(it->second.keepUntil, m_clock.monotonicTime() + std::chrono::seconds(lifetime));
}

void GatewayPortMappingClient::forgetEndedNonces() {
    const auto now = m_clock.monotonicTime();
    std::erase_if(m_pcpNonces, [now](const auto &entry) { return entry.second.keepUntil <= now; });
}

// getrandom may be interrupted by a signal or return fewer bytes than asked, so the loop goes on
// until all are filled. Other failures throw std::runtime_error, which the handlers for Error do
// not catch.
QByteArray GatewayPortMappingClient::makePCPNonce() {
    QByteArray nonce(msg::kPcpNonceSize, '\0');
    std::size_t filled = 0;
    while (filled < static_cast<std::size_t>(nonce.size())) {
        const auto got = ::getrandom(nonce.data() + filled, static_cast<std::size_t>(nonce.size()) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("no secure random source");
        }
        filled += static_cast<std::size_t>(got);
    }
    return nonce;
}

// Silence does not mean that the router did nothing: one that answers slowly (miniupnpd takes
// seconds to walk up from a refused port) still makes the mapping after the client stopped
// waiting. So an unanswered mapping request is followed by one delete, which the router takes
// after the requests it is still working on: no mapping is left that the client does not know of.
// Nothing waits for its answer, so a gateway that does not listen costs no more time.
void GatewayPortMappingClient::withdraw(const QByteArray &deletion, quint16 internalPort, const QString &gateway) {
    const auto address = gatewayAddress(gateway);
    if (!address) return;
    net::DatagramChannel channel(*address, m_access.gatewayPort(), m_clock);
    if (!channel.send(deletion)) return;
    qCInfo(log::hostConnection).noquote()
        << QStringLiteral("The router did not answer the mapping of port %1; the request is withdrawn")
               .arg(internalPort);
}

// Goes on through the whole list when a delete fails with an Error, since deleteLease does not
// pass that on.
QCoro::Task<> GatewayPortMappingClient::deleteLeases(std::stop_token stop, std::vector<GatewayLease> leases,
                                                     Backend backend, Network network) {
    for (const auto &lease : leases) co_await deleteLease(stop, lease, backend, network);
}

// Asks for lifetime 0, which removes a mapping in both protocols. The arguments are taken by value
// so that the coroutine has its own copies while it is suspended, whatever happens to the members
// they came from.
QCoro::Task<> GatewayPortMappingClient::deleteLease(std::stop_token stop, GatewayLease lease, Backend backend,
                                                    Network network) {
    try {
        if (backend == Backend::natPMP) {
            // NAT-PMP deletes with a suggested external port of 0, whereas the PCP branch repeats
            // the granted port and address.
            const GatewayMapping deletion{lease.mapping.internalPort, 0, lease.mapping.transport};
            (void)co_await natPMPMap(stop, deletion, lease.publicIPv4,
                                     network.gatewayIPv4, 0);
        } else {
            const auto nonce = pcpNonce(lease.mapping.internalPort, lease.mapping.transport);
            // Without the nonce that made the mapping, the router would not accept the delete as
            // coming from its owner.
            if (!nonce) co_return;
            const GatewayMapping deletion{lease.mapping.internalPort, lease.externalPort, lease.mapping.transport};
            (void)co_await pcpMap(stop, deletion,
                                  network.privateIPv4, network.gatewayIPv4, *nonce, 0, lease.publicIPv4);
        }
    } catch (const Error &) {
        // A delete that fails leaves the mapping to expire.
    }
}

QCoro::Task<QString> GatewayPortMappingClient::natPMPPublicIPv4(std::stop_token stop, QString gateway) {
    const QByteArray answer = co_await exchange(stop, msg::natPMPPublicAddressRequest(), gateway);
    QString address = msg::natPMPPublicAddress(answer);
    // Recorded as soon as the router tells it, so it stays known even if the mappings that follow
    // fail.
    m_toldPublicIPv4 = address;
    co_return address;
}

QCoro::Task<GatewayLease> GatewayPortMappingClient::natPMPMap(std::stop_token stop, GatewayMapping mapping,
                                                              QString publicIPv4, QString gateway, quint32 lifetime) {
    QByteArray answer;
    try {
        answer = co_await exchange(stop, msg::natPMPMapRequest(mapping, lifetime), gateway);
    } catch (const Error &e) {
        // The try block covers the exchange alone, where unsupported means that no reply came; an
        // unreadable answer is thrown further down and withdraws nothing. Lifetime 0 is left out
        // so that an unanswered delete does not cause another.
        if (e.errorCase() == Error::Case::unsupported && lifetime != 0) {
            withdraw(msg::natPMPMapRequest({mapping.internalPort, 0, mapping.transport}, 0), mapping.internalPort,
                     gateway);
        }
        throw;
    }
    co_return msg::natPMPMapLease(answer, mapping, publicIPv4, lifetime);
}

QCoro::Task<GatewayLease> GatewayPortMappingClient::pcpMap(std::stop_token stop, GatewayMapping mapping,
                                                           QString privateIPv4, QString gateway, QByteArray nonce,
                                                           quint32 lifetime,
                                                           std::optional<QString> suggestedExternalIPv4) {
    const QByteArray request = msg::pcpMapRequest(mapping, privateIPv4, nonce, lifetime, suggestedExternalIPv4);
    QByteArray answer;
    try {
        answer = co_await exchange(stop, request, gateway);
    } catch (const Error &e) {
        if (e.errorCase() == Error::Case::unsupported && lifetime != 0) {
            // The withdrawal carries the same nonce as the request, so that it applies to the
            // mapping that request may still create.
            withdraw(msg::pcpMapRequest(mapping, privateIPv4, nonce, 0, std::nullopt), mapping.internalPort, gateway);
        }
        throw;
    }
    co_return msg::pcpMapLease(answer, mapping, nonce, lifetime);
}

QCoro::Task<QByteArray> GatewayPortMappingClient::exchange(std::stop_token stop, QByteArray request, QString gateway) {
    const auto address = gatewayAddress(gateway);
    if (!address) throw Error(Error::Case::gatewayUnavailable);
    // Runs before the socket is opened, so when it throws, nothing has been sent.
    m_access.checkGateway(*address);
    // Each exchange has a socket of its own, so a late answer to an earlier one never reaches it.
    net::DatagramChannel channel(*address, m_access.gatewayPort(), m_clock);
    if (!channel.isOpen()) throw Error(Error::Case::gatewayUnavailable);
    for (const auto timeout : kAttemptTimeouts) {
        // A failed send uses up its attempt without waiting out the timeout.
        if (!channel.send(request)) continue;
        const auto reply = co_await channel.receive(stop, timeout, kReceiveBuffer);
        // The first datagram with content ends the exchange, whatever it says; matching it to the
        // request is left to the lease functions. An empty one counts as no answer, and the
        // request is sent again.
        if (reply && !reply->isEmpty()) co_return *reply;
    }
    throw Error(Error::Case::unsupported);
}

}  // namespace tolvan::hostservices::router

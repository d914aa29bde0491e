/*
 * Serves a refresh by trying UPnP discovery, address lookup and port allocation, then PCP /
 * NAT-PMP through the gateway client when UPnP fails. m_usesGatewayProtocolFallback records which
 * of the two holds the route, and the certificate and release calls follow it. The public
 * coroutines take the mutex; the private helpers run under it without locking. Over UPnP, an entry
 * is recognised as this host's by its description and private address, so clean-ups leave other
 * entries alone. releaseHostMappings depends on the result and device ID stored by the last
 * refresh that mapped.
 */
#include "hostservices/router/NATPortMappingCoordinator.h"

#include "async/Clock.h"
#include "hostservices/router/RouterAccess.h"
#include "hostservices/router/RouterAccessError.h"
#include "http/HttpError.h"
#include "log/Log.h"

#include <exception>
#include <utility>

namespace tolvan::hostservices::router {

namespace {

using Error = NATPortMappingCoordinatorError;
using ClientError = GatewayPortMappingClientError;

// With k from 0 to 7999 the public ports fall in 20000-27999, 30000-37999 and 40000-47999, which
// do not overlap and fit in 16 bits. For k = 5 the set is 20005 to 8443, 30005 to 30005 and 40005
// to 40005.
std::array<PortMapping, 3> hostPortSet(int k) {
    const auto offset = static_cast<quint16>(k);
    return {PortMapping{static_cast<quint16>(20000 + offset), 8443, QStringLiteral("TCP")},
            PortMapping{static_cast<quint16>(30000 + offset), static_cast<quint16>(30000 + offset), QStringLiteral("TCP")},
            PortMapping{static_cast<quint16>(40000 + offset), static_cast<quint16>(40000 + offset), QStringLiteral("UDP")}};
}

// Fixed public ports, unlike the seeded sets; removeLegacyHTTPSMapping looks up each one and
// deletes it only if it is this host's.
const std::array<PortMapping, 3> kLegacyMappings{PortMapping{443, 8443, QStringLiteral("TCP")},
                                                 PortMapping{7881, 7881, QStringLiteral("TCP")},
                                                 PortMapping{7882, 7882, QStringLiteral("UDP")}};

// Rethrows to get the concrete type back. It handles just the two types refreshMappings stores;
// another type would escape from here, and failure must not be null.
QString reasonOf(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Error &e) {
        return QString::fromStdString(e.userText());
    } catch (const http::HttpError &e) {
        return QString::fromUtf8(http::userDescription(e.kind()));
    }
    return {};
}

}  // namespace

NATPortMappingCoordinator::NATPortMappingCoordinator(const RouterAccess &access, http::HttpClient &http,
                                                     async::Clock &clock)
    : m_access(access), m_clock(clock), m_upnp(access, http, clock), m_gatewayPortMapping(access, clock) {}

std::array<quint16, 3> NATPortMappingCoordinator::seededPortSet(const QUuid &hostDeviceID) {
    const QByteArray bytes = hostDeviceID.toRfc4122();
    // The first two bytes form a big-endian number: 0xFF 0xFF is 65535, modulo 8000 is 1535, and
    // the set becomes 21535, 31535 and 41535. The same device ID thus gives the same ports on each
    // run.
    const quint16 seed = static_cast<quint16>((static_cast<quint8>(bytes[0]) << 8) | static_cast<quint8>(bytes[1]));
    const auto c = static_cast<quint16>(seed % 8000);
    return {static_cast<quint16>(20000 + c), static_cast<quint16>(30000 + c), static_cast<quint16>(40000 + c)};
}

// This text is the ownership mark that deleteOwnMapping compares exactly. Changing its wording,
// letter case or braces would make entries already on a router unrecognisable to the clean-ups.
QString NATPortMappingCoordinator::mappingDescription(const QUuid &hostDeviceID) {
    return QStringLiteral("Tolvan Remote ") + hostDeviceID.toString(QUuid::WithoutBraces).toLower();
}

std::optional<QString> NATPortMappingCoordinator::knownPublicIPv4() const {
    // refreshMappings clears the UPnP address first, so after a refresh in which UPnP named none,
    // the NAT-PMP answer shows through.
    if (m_upnpPublicIPv4) return m_upnpPublicIPv4;
    return m_gatewayPortMapping.toldPublicIPv4();
}

QCoro::Task<QString> NATPortMappingCoordinator::privateIPv4For(const Service &service) {
    const auto address = UPnPGatewayClient::localIPv4TowardGateway(service.controlURL);
    // Throwing an Error here makes a refresh move on to PCP / NAT-PMP; cleanupGateway makes the
    // same lookup but gives up quietly.
    if (!address) throw Error(Error::Case::privateAddressUnavailable);
    co_return QString(*address);
}

QCoro::Task<NATPortMappingCoordinator::Result> NATPortMappingCoordinator::refreshMappings(std::stop_token stop,
                                                                                         QUuid hostDeviceID) {
    // Held until the coroutine ends, across every co_await, so no other operation sees the members
    // half updated.
    const auto lock = co_await m_mutex.lock(stop);
    m_access.check();
    m_upnpPublicIPv4.reset();
    const auto seeded = seededPortSet(hostDeviceID);

    // Once the fallback has worked it is asked first, without UPnP discovery. If it fails, its
    // state is dropped and the full sequence below runs, which may end at the gateway protocols
    // again.
    if (m_usesGatewayProtocolFallback) {
        bool failed = false;
        try {
            Result route = co_await m_gatewayPortMapping.ensureRoute(stop, seeded[0], seeded[1], seeded[2]);
            m_lastResult = route;
            m_lastHostDeviceID = hostDeviceID;
            co_return route;
        } catch (const ClientError &) {
            failed = true;
        }
        // Handled outside the catch block through a flag; C++ does not allow co_await inside a
        // handler, so the handlers here stay minimal.
        if (failed) {
            m_usesGatewayProtocolFallback = false;
            m_gatewayPortMapping.reset();
        }
    }

    // Only these two exception types lead to the fallback; others, such as a refused router
    // access, leave the coroutine at once.
    std::exception_ptr upnpFailure;
    try {
        Result result = co_await refreshUPnPMappings(stop, hostDeviceID);
        m_usesGatewayProtocolFallback = false;
        co_return result;
    } catch (const Error &) {
        upnpFailure = std::current_exception();
    } catch (const http::HttpError &) {
        upnpFailure = std::current_exception();
    }
    const QString upnpReason = reasonOf(upnpFailure);
    m_upnp.forgetService();
    QString gatewayReason;
    try {
        Result route = co_await m_gatewayPortMapping.ensureRoute(stop, seeded[0], seeded[1], seeded[2]);
        // Set only after ensureRoute succeeded, so a failed fallback does not redirect later
        // certificate and release calls.
        m_usesGatewayProtocolFallback = true;
        m_lastResult = route;
        m_lastHostDeviceID = hostDeviceID;
        // Without a stored gateway the cache test in refreshUPnPMappings cannot match, so this
        // route is never taken for one made over UPnP.
        m_lastGateway.reset();
        co_return route;
    } catch (const ClientError &e) {
        gatewayReason = QString::fromStdString(e.userText());
    }
    throw Error::automaticMappingUnavailable(upnpReason, gatewayReason);
}

QCoro::Task<NATPortMappingCoordinator::Result> NATPortMappingCoordinator::refreshUPnPMappings(std::stop_token stop,
                                                                                             QUuid hostDeviceID) {
    const Service service = co_await m_upnp.discoverGatewayService(stop);
    const QString privateIPv4 = co_await privateIPv4For(service);
    const QString publicIPv4 = co_await m_upnp.externalIPAddress(stop, service);
    // Stored before any mapping is attempted, so the address remains known when allocation fails.
    m_upnpPublicIPv4 = publicIPv4;
    // The stored route is reused only if both addresses and the gateway are unchanged and less
    // than 1200 s have passed since it was mapped. With a 3600 s lease, remapping then starts
    // while about 2400 s remain.
    if (m_lastResult && m_lastResult->privateIPv4 == privateIPv4 && m_lastResult->publicIPv4 == publicIPv4 &&
        m_lastGateway == service.controlURL && m_renewAfter && m_clock.monotonicTime() < *m_renewAfter) {
        const std::vector<Mapping> set{{m_lastResult->httpsPort, 8443, QStringLiteral("TCP")},
                                       {m_lastResult->liveKitTCPPort, m_lastResult->liveKitTCPPort, QStringLiteral("TCP")},
                                       {m_lastResult->liveKitUDPPort, m_lastResult->liveKitUDPPort, QStringLiteral("UDP")}};
        // The router may have lost entries, for example by restarting, so the cached set is
        // confirmed with it; if that does not hold, allocation below runs as for a new route.
        if (co_await m_upnp.verifyPortSet(stop, set, privateIPv4, service)) {
            Result unchanged = *m_lastResult;
            // Changed on a copy: the caller learns that nothing was remapped, while m_lastResult
            // keeps its own flag.
            unchanged.refreshedRoutes = false;
            co_return unchanged;
        }
    }
    const QString description = mappingDescription(hostDeviceID);
    const auto ports = co_await allocatePortSet(stop, hostDeviceID, privateIPv4, description, service);
    // Written only once the whole set is mapped; if allocation throws, the previous result,
    // gateway and renewal time stay as they were.
    m_lastResult = Result{publicIPv4, privateIPv4, ports[0], ports[1], ports[2], true};
    m_lastHostDeviceID = hostDeviceID;
    m_lastGateway = service.controlURL;
    m_renewAfter = m_clock.monotonicTime() + kRemapAfter;
    co_return Result(*m_lastResult);
}

QCoro::Task<std::array<quint16, 3>> NATPortMappingCoordinator::allocatePortSet(std::stop_token stop,
                                                                              QUuid hostDeviceID, QString privateIPv4,
                                                                              QString description, Service service) {
    // Recovers the seed offset from the first port; 21535 gives 1535.
    const int c = seededPortSet(hostDeviceID)[0] - 20000;
    for (int a = 0; a <= 255; ++a) {
        // Tries up to 256 neighbouring offsets and wraps at 8000: from c = 7990, a = 20 gives k =
        // 10 and public ports 20010, 30010 and 40010.
        const int k = (c + a) % 8000;
        const auto set = hostPortSet(k);
        std::exception_ptr failure;
        bool owned = false;
        for (const Mapping &mapping : set) {
            try {
                co_await m_upnp.ensureUPnPMapping(stop, mapping, privateIPv4, description, kHostLease, service);
            } catch (const Error &e) {
                // Tells a port held by someone else, where another offset may help, from other
                // failures, where it is pointless to go on. An HTTP failure leaves it false.
                owned = e.errorCase() == Error::Case::portOwned;
                failure = std::current_exception();
            } catch (const http::HttpError &) {
                failure = std::current_exception();
            }
            if (failure) break;
        }
        if (!failure) co_return std::array<quint16, 3>{set[0].externalPort, set[1].externalPort, set[2].externalPort};
        // A set is all or nothing, so the ports opened before the failure are closed again.
        // Passing all three is fine, because deleteOwnMapping skips entries that are absent or not
        // this host's.
        for (const Mapping &mapping : set) co_await deleteOwnMapping(stop, mapping, privateIPv4, description, service);
        if (!owned) std::rethrow_exception(failure);
    }
    // Reached only when all 256 sets hit an owned port. refreshMappings catches this like other
    // UPnP failures and tries the gateway protocols.
    throw Error::requestFailed(QStringLiteral("no distinct Host port set is available"));
}

QCoro::Task<> NATPortMappingCoordinator::deleteOwnMapping(std::stop_token stop, Mapping mapping, QString privateIPv4,
                                                          QString description, Service service) {
    std::optional<PortMappingEntry> entry;
    try {
        // A failed lookup leaves entry empty and is treated like a missing mapping: ownership is
        // unproven, so nothing is deleted.
        entry = co_await m_upnp.specificPortMappingEntry(stop, mapping.externalPort, mapping.transport, service);
    } catch (const Error &) {
    } catch (const http::HttpError &) {
    }
    // Both marks must match. An entry made while this host had another private address is
    // therefore left alone.
    if (!entry || entry->internalClient != privateIPv4 || entry->portMappingDescription != description) co_return;
    try {
        co_await m_upnp.deletePortMapping(stop, mapping.externalPort, mapping.transport, service);
    } catch (const Error &) {
    } catch (const http::HttpError &) {
    }
}

QCoro::Task<std::optional<std::pair<UPnPService, QString>>> NATPortMappingCoordinator::cleanupGateway(
    std::stop_token stop) {
    std::optional<Service> service;
    try {
        service = co_await m_upnp.discoverGatewayService(stop);
    } catch (const Error &) {
    } catch (const http::HttpError &) {
    }
    if (!service) co_return std::nullopt;
    const auto privateIPv4 = UPnPGatewayClient::localIPv4TowardGateway(service->controlURL);
    if (!privateIPv4) co_return std::nullopt;
    co_return std::pair{*service, QString(*privateIPv4)};
}

QCoro::Task<> NATPortMappingCoordinator::mapCertificatePort(std::stop_token stop, QUuid hostDeviceID) {
    const auto lock = co_await m_mutex.lock(stop);
    m_access.check();
    // Follows the protocol of the current route. Unlike the release calls, failures here reach the
    // caller, who needs port 80 open.
    if (m_usesGatewayProtocolFallback) {
        co_await m_gatewayPortMapping.mapCertificatePort(stop);
        co_return;
    }
    const Service service = co_await m_upnp.discoverGatewayService(stop);
    const QString privateIPv4 = co_await privateIPv4For(service);
    const Mapping certificate{80, 8081, QStringLiteral("TCP")};
    const QString description = mappingDescription(hostDeviceID);
    co_await m_upnp.ensureUPnPMapping(stop, certificate, privateIPv4, description, kCertificateLease, service);
}

QCoro::Task<> NATPortMappingCoordinator::releaseCertificatePort(std::stop_token stop, QUuid hostDeviceID) {
    const auto lock = co_await m_mutex.lock(stop);
    // The check comes before any traffic; a refusal is logged and swallowed because a clean-up
    // must not fail its caller.
    try {
        m_access.check();
    } catch (const RouterAccessError &e) {
        qCWarning(log::hostConnection) << "Router port 80 not released:" << e.what();
        co_return;
    }
    if (m_usesGatewayProtocolFallback) {
        co_await m_gatewayPortMapping.releaseCertificatePort(stop);
        co_return;
    }
    const auto gateway = co_await cleanupGateway(stop);
    if (!gateway) co_return;
    const auto &[service, privateIPv4] = *gateway;
    const Mapping certificate{80, 8081, QStringLiteral("TCP")};
    const QString description = mappingDescription(hostDeviceID);
    co_await deleteOwnMapping(stop, certificate, privateIPv4, description, service);
}

QCoro::Task<> NATPortMappingCoordinator::removeLegacyHTTPSMapping(std::stop_token stop, QUuid hostDeviceID) {
    const auto lock = co_await m_mutex.lock(stop);
    try {
        m_access.check();
    } catch (const RouterAccessError &e) {
        qCWarning(log::hostConnection) << "Legacy router mappings not removed:" << e.what();
        co_return;
    }
    // Ownership is read from UPnP entries, so nothing is removed while the gateway protocols are
    // in use.
    if (m_usesGatewayProtocolFallback) co_return;
    const auto gateway = co_await cleanupGateway(stop);
    if (!gateway) co_return;
    const auto &[service, privateIPv4] = *gateway;
    const QString description = mappingDescription(hostDeviceID);
    for (const Mapping &legacy : kLegacyMappings) {
        co_await deleteOwnMapping(stop, legacy, privateIPv4, description, service);
    }
}

QCoro::Task<> NATPortMappingCoordinator::releaseHostMappings(std::stop_token stop) {
    const auto lock = co_await m_mutex.lock(stop);
    // Taken out before anything can fail or suspend, so a second call finds no result and sends
    // nothing, even if this one is refused access.
    const auto last = std::exchange(m_lastResult, std::nullopt);
    m_renewAfter.reset();
    if (!last) co_return;  // nothing was mapped, port 80 included
    try {
        m_access.check();
    } catch (const RouterAccessError &e) {
        qCWarning(log::hostConnection) << "Router mappings not released:" << e.what();
        co_return;
    }
    if (m_usesGatewayProtocolFallback) {
        // Cleared before the release, so the next refresh begins with UPnP again.
        m_usesGatewayProtocolFallback = false;
        co_await m_gatewayPortMapping.releaseRoute(stop);
        co_return;
    }
    const auto gateway = co_await cleanupGateway(stop);
    if (!gateway) co_return;
    const auto &[service, privateIPv4] = *gateway;
    // Port 80 is included whether or not a certificate mapping is open, since an absent entry is
    // simply skipped.
    const std::vector<Mapping> mappings{{80, 8081, QStringLiteral("TCP")},
                                        {last->httpsPort, 8443, QStringLiteral("TCP")},
                                        {last->liveKitTCPPort, last->liveKitTCPPort, QStringLiteral("TCP")},
                                        {last->liveKitUDPPort, last->liveKitUDPPort, QStringLiteral("UDP")}};
    // Uses the stored ID because the caller passes none, and the description must match the one
    // the mappings were made with.
    const QString description = mappingDescription(m_lastHostDeviceID);
    for (const Mapping &mapping : mappings) co_await deleteOwnMapping(stop, mapping, privateIPv4, description, service);
}

// Sends no deletions and keeps m_lastResult. With the gateway and renewal time gone, the next
// refresh cannot answer from the cache; it tries UPnP first and allocates anew.
QCoro::Task<> NATPortMappingCoordinator::resetMappings(std::stop_token stop) {
    const auto lock = co_await m_mutex.lock(stop);
    m_upnp.forgetService();
    m_lastGateway.reset();
    m_renewAfter.reset();
    m_usesGatewayProtocolFallback = false;
    m_gatewayPortMapping.reset();
}

}  // namespace tolvan::hostservices::router

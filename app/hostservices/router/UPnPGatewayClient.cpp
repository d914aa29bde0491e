/*
 * Finds the router's UPnP port mapping service and runs mapping actions on it. Discovery
 * multicasts or unicasts SSDP searches, accepts description URLs only from the gateway itself,
 * fetches them and caches the first usable service for a short time. Callers pass that service to
 * the actions, which all go through one SOAP sender and one HTTP retry loop. Router faults travel
 * as text in the exception's detail, and the mapping code decides by the error code found there,
 * so the format of that text matters.
 */
#include "hostservices/router/UPnPGatewayClient.h"

#include "async/Cancelled.h"
#include "async/Clock.h"
#include "async/Sockets.h"
#include "hostservices/router/GatewayDescriptionParser.h"
#include "hostservices/router/Ipv4Text.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"
#include "hostservices/router/RouterAccess.h"
#include "hostservices/router/SoapText.h"
#include "http/HttpClient.h"
#include "http/HttpError.h"
#include "http/UrlParts.h"
#include "log/Log.h"
#include "net/LocalAddress.h"

#include <QNetworkDatagram>
#include <QUdpSocket>
#include <QUrl>
#include <QVariant>

#include <algorithm>
#include <array>

namespace tolvan::hostservices::router {

namespace {

using namespace std::chrono_literals;
using Error = NATPortMappingCoordinatorError;

constexpr std::array<const char *, 7> kSearchTargets{
    "ssdp:all",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
    "urn:schemas-upnp-org:device:InternetGatewayDevice:2",
    "urn:schemas-upnp-org:service:WANIPConnection:1",
    "urn:schemas-upnp-org:service:WANIPConnection:2",
    "urn:schemas-upnp-org:service:WANPPPConnection:1",
    "urn:schemas-upnp-org:service:WANPPPConnection:2",
};
// Three passes of 2.5 s make up to 7.5 s of searching when nothing answers; time spent fetching
// descriptions comes on top.
constexpr int kSearchPasses = 3;
constexpr auto kSearchWindow = 2500ms;
constexpr auto kServiceLifetime = 30s;
constexpr auto kRequestTimeout = 8s;
constexpr int kRequestAttempts = 3;

// The HOST header names the standard SSDP group even when the settings send the datagram
// elsewhere. MX lets devices delay their answer by up to 2 s, which must stay below kSearchWindow
// or late answers are missed.
QByteArray searchRequest(const char *target) {
    return QByteArray("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\nST: ") +
           target + "\r\n\r\n";
}

// Every "location" header of one SSDP answer, its value trimmed of spaces and tabs.
std::vector<QString> locationsIn(const QByteArray &datagram) {
    std::vector<QString> out;
    const QString text = QString::fromUtf8(datagram);
    for (const QString &line : text.split(QStringLiteral("\r\n"))) {
        const qsizetype colon = line.indexOf(QLatin1Char(':'));
        if (colon <= 0 || colon == line.size() - 1) continue;
        const QString name = line.left(colon);
        QString value = line.mid(colon + 1);
        if (name.compare(QLatin1String("location"), Qt::CaseInsensitive) != 0) continue;
        while (!value.isEmpty() && (value.front() == QLatin1Char(' ') || value.front() == QLatin1Char('\t'))) value.remove(0, 1);
        while (!value.isEmpty() && (value.back() == QLatin1Char(' ') || value.back() == QLatin1Char('\t'))) value.chop(1);
        if (!value.isEmpty()) out.push_back(value);
    }
    return out;
}

// Only failures of the connection are worth another try; any other kind is passed on at once by
// performGatewayRequest.
bool retriable(const http::HttpError &e) {
    using Kind = http::HttpError::Kind;
    return e.kind() == Kind::ConnectionLost || e.kind() == Kind::CannotConnect || e.kind() == Kind::TimedOut;
}

}  // namespace

UPnPGatewayClient::UPnPGatewayClient(const RouterAccess &access, http::HttpClient &http, async::Clock &clock)
    : m_access(access), m_http(http), m_clock(clock) {}

// Makes the next discovery search the network again. The announced locations are kept, since they
// only serve to avoid logging the same URL twice.
void UPnPGatewayClient::forgetService() {
    m_cachedService.reset();
    m_discoveryExpiresAt.reset();
}

// The host is compared as text with the gateway's dotted address, so a URL that names the router
// by host name, or uses https, does not match.
bool UPnPGatewayClient::isOnGateway(const QString &url, const QString &gateway) const {
    const auto parts = http::UrlParts::split(url.toStdString());
    return parts && parts->scheme == "http" && parts->host == gateway.toStdString() && QUrl(url).isValid();
}

QCoro::Task<UPnPService> UPnPGatewayClient::discoverGatewayService(std::stop_token stop) {
    // A service found less than 30 s ago is returned without any traffic, and before the address
    // rules in m_access are consulted again.
    if (m_cachedService && m_discoveryExpiresAt && m_clock.monotonicTime() < *m_discoveryExpiresAt) {
        co_return UPnPService(*m_cachedService);
    }
    // Both addresses are fetched before the socket exists, so a refusal is thrown before anything
    // is sent. A refused search target is reported ahead of a missing gateway.
    const std::optional<QHostAddress> gateway = m_access.gateway();
    const QHostAddress target = m_access.discoveryAddress();
    if (!gateway) throw Error(Error::Case::gatewayNotFound);
    QUdpSocket socket;
    if (!socket.bind(QHostAddress::AnyIPv4, 0)) throw Error(Error::Case::gatewayNotFound);
    socket.setSocketOption(QAbstractSocket::MulticastTtlOption, QVariant(2));

    // The description URLs the gateway announced, in the order first received; each is tried once.
    std::vector<QString> locations;
    // Index of the next location to fetch. An index stays valid when `locations` grows, and it
    // keeps a URL whose description failed from being fetched again.
    std::size_t tried = 0;
    const auto contains = [](const std::vector<QString> &list, const QString &location) {
        return std::find(list.begin(), list.end(), location) != list.end();
    };
    auto take = [&](const QNetworkDatagram &d) {
        if (!d.senderAddress().isEqual(*gateway, QHostAddress::ConvertV4MappedToIPv4)) return;  // not the router
        for (const QString &location : locationsIn(d.data().left(8191))) {
            // A router usually answers several search targets with the same URL; only the first is
            // kept, so it is fetched once.
            if (!isOnGateway(location, gateway->toString()) || contains(locations, location)) continue;
            // Compared with the list of the previous search, so that repeated discoveries do not
            // log an unchanged router each time.
            if (!contains(m_announcedLocations, location)) {
                qCInfo(log::hostConnection) << "The router announced its UPnP description at" << location;
            }
            locations.push_back(location);
        }
    };
    // Another pass is made only while no location is known. Once the router has announced one, a
    // failed description does not cause a new search, though the current window still runs to its
    // end.
    for (int pass = 0; pass < kSearchPasses && locations.empty(); ++pass) {
        for (const char *st : kSearchTargets) socket.writeDatagram(searchRequest(st), target, m_access.discoveryPort());
        const auto deadline = m_clock.monotonicTime() + kSearchWindow;
        // Each round first tries the locations not yet fetched, then waits for one more datagram
        // in the time left. The loop ends at the first usable service or one round after the
        // window closes.
        for (bool windowOver = false;;) {
            // What the answers so far announced, before the window goes on: the first usable
            // service ends the search; answers that come meanwhile wait in the socket.
            while (tried < locations.size()) {
                const auto service = co_await describe(stop, locations[tried++], gateway->toString());
                if (!service) continue;
                m_cachedService = service;
                m_discoveryExpiresAt = m_clock.monotonicTime() + kServiceLifetime;
                m_announcedLocations = std::move(locations);
                co_return UPnPService(*service);
            }
            if (windowOver) break;
            const auto left = deadline - m_clock.monotonicTime();
            if (left <= std::chrono::nanoseconds::zero()) {
                while (socket.hasPendingDatagrams()) take(socket.receiveDatagram());  // arrived within the window
                // The loop goes round once more instead of stopping here, so that locations from
                // the datagrams just drained are still tried.
                windowOver = true;
                continue;
            }
            std::optional<QNetworkDatagram> d;
            try {
                d = co_await async::receiveDatagram(stop, socket, m_clock, left);
            } catch (const async::SocketError &) {
                // A socket error loses only this read; the next round checks the deadline again.
                continue;
            }
            if (d) take(*d);
        }
    }
    // Remembered after a failure too, so that the next attempt does not log the same unusable URLs
    // again.
    m_announcedLocations = locations;
    // Silence and unusable answers are told apart: no location means no gateway was found, while a
    // location without a usable service means a bad description.
    if (locations.empty()) throw Error(Error::Case::gatewayNotFound);
    throw Error(Error::Case::invalidGatewayDescription);
}

// Gives none for an HTTP failure, a status outside 200 to 299, or a description without a usable
// service, so that the search can go on to the next location.
QCoro::Task<std::optional<UPnPService>> UPnPGatewayClient::describe(std::stop_token stop, QString location,
                                                                    QString gateway) {
    http::HttpRequest request;
    request.method = "GET";
    request.url = location;
    request.headers = {{"Connection", "close"}};
    request.timeout = kRequestTimeout;
    http::HttpResponse response;
    try {
        response = co_await performGatewayRequest(stop, request);
    } catch (const http::HttpError &) {
        co_return std::nullopt;
    }
    if (response.status < 200 || response.status > 299) co_return std::nullopt;
    GatewayDescriptionParser parser{QUrl(location)};
    if (!parser.parse(response.body) || !parser.service()) co_return std::nullopt;
    // The description may name a control URL on another host. It is held to the same rule as the
    // location, because all later SOAP requests go to it.
    if (!isOnGateway(parser.service()->controlURL, gateway)) co_return std::nullopt;
    co_return parser.service();
}

// Sends a request up to three times, pausing 200 ms after the first failure and 400 ms after the
// second; the third failure is rethrown. A response is returned whatever its status, so callers
// must check it.
QCoro::Task<http::HttpResponse> UPnPGatewayClient::performGatewayRequest(std::stop_token stop,
                                                                         http::HttpRequest request) {
    for (int attempt = 1;; ++attempt) {
        std::optional<http::HttpError> failure;
        try {
            co_return co_await m_http.send(request, stop);
        } catch (const http::HttpError &e) {
            if (!retriable(e) || attempt >= kRequestAttempts) throw;
            failure = e;
        }
        // The pause stands outside the handler because co_await is not allowed in a catch block.
        co_await m_clock.sleepFor(stop, 200ms * attempt);
    }
}

// Returns the body of a 2xx answer and throws requestFailed for any other status. HttpError passes
// through unchanged, so callers that tolerate failures must catch both types.
QCoro::Task<QByteArray> UPnPGatewayClient::sendSOAPAction(std::stop_token stop, QString action, Arguments arguments,
                                                          UPnPService service) {
    http::HttpRequest request;
    request.method = "POST";
    request.url = service.controlURL;
    request.headers = {{"Content-Type", "text/xml; charset=\"utf-8\""},
                       {"SOAPAction", ('"' + service.type + '#' + action + '"').toUtf8()},
                       {"Connection", "close"}};
    request.body = soap::envelope(action, arguments, service.type);
    request.timeout = kRequestTimeout;
    const http::HttpResponse response = co_await performGatewayRequest(stop, request);
    if (response.status <= 0) throw Error::requestFailed(QStringLiteral("no HTTP response"));
    if (response.status >= 200 && response.status <= 299) co_return response.body;
    const QString status = QString::number(response.status);
    // The detail is the code, a space and the description, as in "718 ConflictInMappingEntry".
    // Without a readable fault the HTTP status fills both places: an empty 500 answer gives "500
    // HTTP 500". The mapping methods search this text for codes.
    const QString faultText = soap::decodeUtf8(response.body).value_or(QStringLiteral("HTTP ") + status);
    const QString code = soap::elementText(QStringLiteral("errorCode"), faultText).value_or(status);
    const QString description =
        soap::elementText(QStringLiteral("errorDescription"), faultText).value_or(QStringLiteral("HTTP ") + status);
    throw Error::requestFailed(code + QLatin1Char(' ') + description);
}

QCoro::Task<QString> UPnPGatewayClient::externalIPAddress(std::stop_token stop, UPnPService service) {
    const Arguments none;
    const QByteArray body = co_await sendSOAPAction(stop, QStringLiteral("GetExternalIPAddress"), none, service);
    const auto text = soap::decodeUtf8(body);
    const auto address = text ? soap::elementText(QStringLiteral("NewExternalIPAddress"), *text) : std::nullopt;
    // A missing element and a value that is not a dotted quad count alike as no public address.
    if (!address || !isDottedQuadIPv4(*address)) throw Error(Error::Case::publicAddressUnavailable);
    co_return QString(*address);
}

// Throws when the router has no entry for the port, because that arrives as a SOAP fault;
// checkPortOwner turns this case into none.
QCoro::Task<PortMappingEntry> UPnPGatewayClient::specificPortMappingEntry(std::stop_token stop, quint16 externalPort,
                                                                          QString transport, UPnPService service) {
    const Arguments arguments{{QStringLiteral("NewRemoteHost"), QString()},
                              {QStringLiteral("NewExternalPort"), QString::number(externalPort)},
                              {QStringLiteral("NewProtocol"), transport}};
    const QByteArray body =
        co_await sendSOAPAction(stop, QStringLiteral("GetSpecificPortMappingEntry"), arguments, service);
    // Shared by all the ways an answer can be unreadable. Its text must not contain "714" or
    // "NoSuchEntry", or checkPortOwner would take the port as free.
    const Error unverified = Error::requestFailed(QStringLiteral("could not verify the existing port owner"));
    const auto text = soap::decodeUtf8(body);
    if (!text) throw unverified;
    const auto client = soap::elementText(QStringLiteral("NewInternalClient"), *text);
    const auto port = soap::elementText(QStringLiteral("NewInternalPort"), *text);
    if (!client || !port || port->isEmpty()) throw unverified;
    bool ok = !port->contains(QLatin1Char('-')) && !port->contains(QLatin1Char(' '));
    const uint value = port->toUInt(&ok, 10);
    // The range is checked before the cast to 16 bits, where 65536 would turn into 0.
    if (!ok || value > 65535) throw unverified;
    co_return PortMappingEntry{*client, static_cast<quint16>(value),
                               soap::elementText(QStringLiteral("NewPortMappingDescription"), *text).value_or(QString())};
}

// None means the router said that the port is free. Other errors are rethrown, so that an owner
// that could not be read is not mistaken for a free port.
QCoro::Task<std::optional<PortMappingEntry>> UPnPGatewayClient::checkPortOwner(std::stop_token stop,
                                                                               quint16 externalPort, QString transport,
                                                                               UPnPService service) {
    try {
        co_return co_await specificPortMappingEntry(stop, externalPort, transport, service);
    } catch (const Error &e) {
        // Matches the fault text made by sendSOAPAction, for example "714 NoSuchEntryInArray". The
        // name is accepted as well, for a router that sends it with another code.
        const bool free = e.errorCase() == Error::Case::requestFailed &&
                          (e.detail().contains(QLatin1String("714")) ||
                           e.detail().contains(QLatin1String("NoSuchEntry"), Qt::CaseInsensitive));
        if (!free) throw;
    }
    co_return std::nullopt;
}

// Looks up the port's owner, stops if it belongs to someone else, and otherwise adds the mapping.
// A conflict reported by the add leads to one delete and one more add.
QCoro::Task<> UPnPGatewayClient::ensureUPnPMapping(std::stop_token stop, PortMapping mapping, QString internalClient,
                                                   QString description, quint32 lease, UPnPService service) {
    const std::optional<PortMappingEntry> owner =
        co_await checkPortOwner(stop, mapping.externalPort, mapping.transport, service);
    if (owner) {
        // Either sign is enough: this host's description, even with an old internal address, or
        // the same client and internal port under another description.
        const bool ours = owner->portMappingDescription == description ||
                          (owner->internalClient == internalClient && owner->internalPort == mapping.internalPort);
        if (!ours) throw Error::portOwned(mapping.externalPort, mapping.transport);
        // A router may keep an entry's description when its client maps the same internal port
        // again (miniupnpd only renews the lease), while this host recognises its own entries by
        // their description when it releases or cleans them up. An entry of ours that carries
        // another description (say, from a PCP or NAT-PMP mapping) is therefore deleted first,
        // so that the new one carries this host's; if that fails, the add below still renews it.
        if (owner->portMappingDescription != description) {
            // Only router faults and HTTP failures are ignored here; any other exception still
            // ends the call.
            try {
                co_await deletePortMapping(stop, mapping.externalPort, mapping.transport, service);
            } catch (const Error &) {
            } catch (const http::HttpError &) {
            }
        }
    }
    // Kept in one variable because the same arguments are sent again after a conflict.
    const Arguments add{{QStringLiteral("NewRemoteHost"), QString()},
                        {QStringLiteral("NewExternalPort"), QString::number(mapping.externalPort)},
                        {QStringLiteral("NewProtocol"), mapping.transport},
                        {QStringLiteral("NewInternalPort"), QString::number(mapping.internalPort)},
                        {QStringLiteral("NewInternalClient"), internalClient},
                        {QStringLiteral("NewEnabled"), QStringLiteral("1")},
                        {QStringLiteral("NewPortMappingDescription"), description},
                        {QStringLiteral("NewLeaseDuration"), QString::number(lease)}};
    bool conflict = false;
    try {
        (void)co_await sendSOAPAction(stop, QStringLiteral("AddPortMapping"), add, service);
        co_return;
    } catch (const Error &e) {
        // Only a fault with code 718, a conflict with an existing entry, is handled below; other
        // faults go to the caller.
        if (e.errorCase() != Error::Case::requestFailed || !e.detail().contains(QLatin1String("718"))) throw;
        conflict = true;
    }
    if (!conflict) co_return;
    // The entry is read again because the router reports a conflict despite the first check. A
    // fault here is thrown, even one saying that there is no entry.
    const PortMappingEntry entry = co_await specificPortMappingEntry(stop, mapping.externalPort, mapping.transport, service);
    // The internal port is not compared here: an entry for this client is replaced even when it
    // leads to another port, as is one with this description for another client.
    if (entry.internalClient != internalClient && entry.portMappingDescription != description) {
        throw Error::portOwned(mapping.externalPort, mapping.transport);
    }
    // Unlike the earlier delete, a failure here reaches the caller, and so does a failure of the
    // second add; there is no third try.
    co_await deletePortMapping(stop, mapping.externalPort, mapping.transport, service);
    (void)co_await sendSOAPAction(stop, QStringLiteral("AddPortMapping"), add, service);
}

// True only when the router confirms every mapping. It stops at the first mismatch or failure and
// reports false instead of throwing for router and HTTP errors. An empty list gives true.
QCoro::Task<bool> UPnPGatewayClient::verifyPortSet(std::stop_token stop, std::vector<PortMapping> mappings,
                                                   QString internalClient, UPnPService service) {
    for (const PortMapping &mapping : mappings) {
        const Arguments arguments{{QStringLiteral("NewRemoteHost"), QString()},
                                  {QStringLiteral("NewExternalPort"), QString::number(mapping.externalPort)},
                                  {QStringLiteral("NewProtocol"), mapping.transport}};
        QByteArray body;
        try {
            body = co_await sendSOAPAction(stop, QStringLiteral("GetSpecificPortMappingEntry"), arguments, service);
        } catch (const Error &) {
            co_return false;
        } catch (const http::HttpError &) {
            co_return false;
        }
        const auto text = soap::decodeUtf8(body);
        if (!text) co_return false;
        // A missing element is none, which differs from any string and so fails the check. The
        // port is compared as text, so the router must write 8080 exactly as "8080".
        if (soap::elementText(QStringLiteral("NewInternalClient"), *text) != internalClient ||
            soap::elementText(QStringLiteral("NewInternalPort"), *text) != QString::number(mapping.internalPort) ||
            soap::elementText(QStringLiteral("NewEnabled"), *text) != QStringLiteral("1")) {
            co_return false;
        }
    }
    co_return true;
}

// Does not look at who owns the entry, so callers must settle that first. A port without an entry
// is an error here if the router answers with a fault.
QCoro::Task<> UPnPGatewayClient::deletePortMapping(std::stop_token stop, quint16 externalPort, QString transport,
                                                   UPnPService service) {
    const Arguments arguments{{QStringLiteral("NewRemoteHost"), QString()},
                              {QStringLiteral("NewExternalPort"), QString::number(externalPort)},
                              {QStringLiteral("NewProtocol"), transport}};
    (void)co_await sendSOAPAction(stop, QStringLiteral("DeletePortMapping"), arguments, service);
}

// Tells which of this host's addresses faces the router. The URL must hold an IPv4 literal: a host
// name is not resolved and gives none.
std::optional<QString> UPnPGatewayClient::localIPv4TowardGateway(const QString &url) {
    const QHostAddress host(QUrl(url).host());
    if (host.protocol() != QAbstractSocket::IPv4Protocol) return std::nullopt;
    const auto local = net::localIPv4Toward(host, 80);
    if (!local) return std::nullopt;
    return local->toString();
}

}  // namespace tolvan::hostservices::router

/*
 * Turns text commands into calls on a port mapping coordinator or on its UPnP client, and prints
 * one JSON line for each answered command. Commands wait in a queue that a single coroutine
 * empties, so a command starts only when the one before it has been answered. Failures of the
 * caught error types come back as answers too, and the queue goes on. The TCP and UDP servers
 * opened on request stay with the object and greet whoever reaches them with both ends of the
 * connection, which shows where a mapping led.
 */
#include "LanHost.h"

#include "hostservices/router/GatewayPortMappingClientError.h"
#include "hostservices/router/NATPortMappingCoordinatorError.h"
#include "hostservices/router/RouterAccessError.h"
#include "http/HttpError.h"

#include <QNetworkDatagram>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUdpSocket>

#include <iostream>
#include <sstream>

namespace tolvan::e2e::router {

namespace {

using hostservices::router::GatewayPortMappingClient;
using hostservices::router::GatewayPortMappingClientError;
using hostservices::router::NATPortMappingCoordinator;
using hostservices::router::NATPortMappingCoordinatorError;
using hostservices::router::PortMapping;
using hostservices::router::RouterAccessError;
using hostservices::router::RouterSettings;
using hostservices::router::UPnPService;
using nlohmann::json;

RouterSettings realNetwork() {
    RouterSettings settings;  // the default gateway, PCP port 5351, SSDP 239.255.255.250:1900
    settings.allowRealRouter = true;
    return settings;
}

json failure(const std::string &text) {
    return {{"ok", false}, {"error", text}};
}

std::string hello(const QHostAddress &local, quint16 localPort, const QHostAddress &peer, quint16 peerPort) {
    return "hello from " + local.toString().toStdString() + ":" + std::to_string(localPort) + ", you are " +
           peer.toString().toStdString() + ":" + std::to_string(peerPort) + "\n";
}

}  // namespace

// Members are built in the header's order, not this list's, so the clock and the routes must stay
// declared before the members that are given them.
LanHost::LanHost(QUuid hostDeviceID)
    : m_hostDeviceID(hostDeviceID),
      m_access(realNetwork(), m_routes),
      m_http(m_clock),
      m_coordinator(m_access, m_http, m_clock) {}

// Defined here because the header only forward-declares the Qt servers, and a unique_ptr needs the
// complete type to delete them.
LanHost::~LanHost() = default;

// The drain runs at once up to its first suspension. While it is suspended the flag is set, and a
// further command only joins the queue.
void LanHost::command(std::string line) {
    m_pending.push_back(std::move(line));
    if (!m_draining) m_drain = drain();
}

QCoro::Task<> LanHost::drain() {
    m_draining = true;
    while (!m_pending.empty()) {
        // Copied out before the pop, which destroys the queued string.
        const std::string line = m_pending.front();
        m_pending.pop_front();
        const json answer = co_await run(line);
        // The flush matters: the reader at the other end of a pipe waits for this line before it
        // goes on.
        std::cout << answer.dump() << std::endl;
    }
    // Nothing suspends between finding the queue empty and clearing the flag, so no command can be
    // queued unseen in between.
    m_draining = false;
}

std::string LanHost::fallbackBackend() {
    const auto backend = m_coordinator.gatewayPortMapping().backend();
    if (!m_coordinator.usesGatewayProtocolFallback() || !backend) return "none";
    return *backend == GatewayPortMappingClient::Backend::pcp ? "pcp" : "natPMP";
}

QCoro::Task<UPnPService> LanHost::service() {
    co_return co_await m_coordinator.upnp().discoverGatewayService({});
}

// The line is taken by value because the coroutine can suspend and must not depend on its caller's
// string.
QCoro::Task<json> LanHost::run(std::string line) {
    std::istringstream words(line);
    std::string verb;
    words >> verb;
    // A default token has no stop state, so no stop is ever requested through it and the
    // operations run to their own end.
    const std::stop_token none;
    try {
        if (verb == "refresh") {
            // The fallback and backend fields are read after the refresh has finished, so they
            // describe the state it left behind.
            const NATPortMappingCoordinator::Result r = co_await m_coordinator.refreshMappings(none, m_hostDeviceID);
            co_return json{{"ok", true},
                           {"publicIPv4", r.publicIPv4.toStdString()},
                           {"privateIPv4", r.privateIPv4.toStdString()},
                           {"httpsPort", r.httpsPort},
                           {"liveKitTCPPort", r.liveKitTCPPort},
                           {"liveKitUDPPort", r.liveKitUDPPort},
                           {"refreshedRoutes", r.refreshedRoutes},
                           {"fallback", m_coordinator.usesGatewayProtocolFallback()},
                           {"backend", fallbackBackend()}};
        }
        if (verb == "certificate") {
            co_await m_coordinator.mapCertificatePort(none, m_hostDeviceID);
            co_return json{{"ok", true}};
        }
        if (verb == "release-certificate") {
            co_await m_coordinator.releaseCertificatePort(none, m_hostDeviceID);
            co_return json{{"ok", true}};
        }
        if (verb == "remove-legacy") {
            co_await m_coordinator.removeLegacyHTTPSMapping(none, m_hostDeviceID);
            co_return json{{"ok", true}};
        }
        if (verb == "reset") {
            co_await m_coordinator.resetMappings(none);
            co_return json{{"ok", true}};
        }
        // Returns without waiting. For example, 1201 passes the 20 minutes after which a UPnP set
        // is mapped again, and 1801 passes half of a 3600-second lifetime.
        if (verb == "skip") {
            int seconds = 0;
            words >> seconds;
            m_clock.skip(std::chrono::seconds(seconds));
            co_return json{{"ok", true}};
        }
        if (verb == "serve-tcp" || verb == "serve-udp") {
            int port = 0;
            words >> port;
            co_return verb == "serve-tcp" ? serveTcp(static_cast<quint16>(port)) : serveUdp(static_cast<quint16>(port));
        }
        // Plants a mapping of the caller's choice, such as 443 to 8443, under this host's own
        // description, so that it reads as one of this host's entries.
        if (verb == "add-upnp") {
            int external = 0;
            int internal = 0;
            std::string transport;
            words >> external >> internal >> transport;
            const UPnPService gateway = co_await service();
            const auto client = hostservices::router::UPnPGatewayClient::localIPv4TowardGateway(gateway.controlURL);
            if (!client) co_return failure("no local address toward the gateway");
            const PortMapping mapping{static_cast<quint16>(external), static_cast<quint16>(internal),
                                      QString::fromStdString(transport)};
            co_await m_coordinator.upnp().ensureUPnPMapping(
                none, mapping, *client, NATPortMappingCoordinator::mappingDescription(m_hostDeviceID),
                NATPortMappingCoordinator::kHostLease, gateway);
            co_return json{{"ok", true}};
        }
        // An entry the router does not have comes back as a failure whose text contains 714.
        if (verb == "entry") {
            int external = 0;
            std::string transport;
            words >> external >> transport;
            const UPnPService gateway = co_await service();
            const auto entry = co_await m_coordinator.upnp().specificPortMappingEntry(
                none, static_cast<quint16>(external), QString::fromStdString(transport), gateway);
            co_return json{{"ok", true},
                           {"internalClient", entry.internalClient.toStdString()},
                           {"internalPort", entry.internalPort},
                           {"description", entry.portMappingDescription.toStdString()}};
        }
        // Bypasses the coordinator's own release, so its next refresh finds the entry missing and
        // maps the whole set again.
        if (verb == "delete-upnp") {
            int external = 0;
            std::string transport;
            words >> external >> transport;
            const UPnPService gateway = co_await service();
            co_await m_coordinator.upnp().deletePortMapping(none, static_cast<quint16>(external),
                                                            QString::fromStdString(transport), gateway);
            co_return json{{"ok", true}};
        }
        co_return failure("unknown command: " + line);
    } catch (const NATPortMappingCoordinatorError &e) {
        co_return failure(e.userText());
    } catch (const GatewayPortMappingClientError &e) {
        co_return failure(e.userText());
    } catch (const RouterAccessError &e) {
        co_return failure(e.userText());
    } catch (const http::HttpError &e) {
        co_return failure(http::userDescription(e.kind()));
    }
}

json LanHost::serveTcp(quint16 port) {
    auto server = std::make_unique<QTcpServer>();
    if (!server->listen(QHostAddress::AnyIPv4, port)) return failure(server->errorString().toStdString());
    QTcpServer *s = server.get();
    QObject::connect(s, &QTcpServer::newConnection, s, [s] {
        // One signal may stand for several waiting connections, hence the loop.
        while (QTcpSocket *socket = s->nextPendingConnection()) {
            // The socket is freed from the event loop, since it cannot be deleted inside its own
            // signal.
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            socket->write(QByteArray::fromStdString(
                hello(socket->localAddress(), socket->localPort(), socket->peerAddress(), socket->peerPort())));
            // Closes only after the pending bytes are written, so the greeting arrives whole.
            socket->disconnectFromHost();
        }
    });
    // Moving the pointer leaves the server where it is, so the captured raw pointer stays valid.
    m_tcpServers.push_back(std::move(server));
    return {{"ok", true}};
}

json LanHost::serveUdp(quint16 port) {
    auto socket = std::make_unique<QUdpSocket>();
    if (!socket->bind(QHostAddress::AnyIPv4, port)) return failure(socket->errorString().toStdString());
    QUdpSocket *s = socket.get();
    QObject::connect(s, &QUdpSocket::readyRead, s, [s] {
        // Read until empty, because readyRead is not emitted again while a datagram is left
        // waiting.
        while (s->hasPendingDatagrams()) {
            const QNetworkDatagram d = s->receiveDatagram();
            // The local address comes from the datagram, as the socket is bound to any address.
            // Replying from the same socket keeps the source port that the router's mapping
            // expects.
            s->writeDatagram(QByteArray::fromStdString(hello(d.destinationAddress(), s->localPort(), d.senderAddress(),
                                                             static_cast<quint16>(d.senderPort()))),
                             d.senderAddress(), static_cast<quint16>(d.senderPort()));
        }
    });
    m_udpServers.push_back(std::move(socket));
    return {{"ok", true}};
}

}  // namespace tolvan::e2e::router

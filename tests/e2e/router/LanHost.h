#pragma once
#include "SkipAheadClock.h"
#include "hostservices/router/NATPortMappingCoordinator.h"
#include "hostservices/router/RouterAccess.h"
#include "http/NetworkHttpClient.h"
#include "net/ProcNetRouteGateway.h"

#include <QCoro/QCoroTask>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <string>
#include <vector>

class QTcpServer;
class QUdpSocket;

namespace tolvan::e2e::router {

// A host on the LAN of a test router: the real NATPortMappingCoordinator with the settings of a
// real network (the default gateway of this namespace's routing table, SSDP to the standard
// group, real routers allowed), driven by one command per input line and answering each with
// one JSON line, plus the local servers that the router's mappings lead to.
//
//   refresh | certificate | release-certificate | remove-legacy | reset
//   skip <seconds>                        moves the coordinator's clock ahead
//   serve-tcp <port> | serve-udp <port>   answers "hello from <local>, you are <peer>"
//   add-upnp <external> <internal> <TCP|UDP> | entry <external> <TCP|UDP> | delete-upnp <external> <TCP|UDP>
//
// Answers: {"ok": true, ...} or {"ok": false, "error": the failure's user-facing text}.
class LanHost {
public:
    explicit LanHost(QUuid hostDeviceID);
    ~LanHost();

    // Queues one command; its answer is printed when the commands before it are done.
    void command(std::string line);

private:
    QCoro::Task<> drain();
    QCoro::Task<nlohmann::json> run(std::string line);
    QCoro::Task<hostservices::router::UPnPService> service();
    // "pcp" or "natPMP" while the fallback carries the route, else "none".
    std::string fallbackBackend();
    nlohmann::json serveTcp(quint16 port);
    nlohmann::json serveUdp(quint16 port);

    QUuid m_hostDeviceID;
    SkipAheadClock m_clock;
    net::ProcNetRouteGateway m_routes;
    hostservices::router::RouterAccess m_access;
    http::NetworkHttpClient m_http;
    hostservices::router::NATPortMappingCoordinator m_coordinator;
    std::vector<std::unique_ptr<QTcpServer>> m_tcpServers;
    std::vector<std::unique_ptr<QUdpSocket>> m_udpServers;
    std::deque<std::string> m_pending;
    bool m_draining = false;
    QCoro::Task<> m_drain;
};

}  // namespace tolvan::e2e::router

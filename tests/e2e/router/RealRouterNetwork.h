#pragma once
#include "ChildProcess.h"

#include <QTemporaryDir>
#include <QUuid>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace tolvan::e2e::router {

// How the test router is configured.
struct RouterOptions {
    bool upnp = true;                  // UPnP IGD (SSDP and HTTP) on; NAT-PMP / PCP always
    bool allowCertificatePort = true;  // external port 80 to 8081 is allowed, as 443 to 8443
    // The daemon learns its public address from the STUN server; without, it refuses its WAN
    // address (a documentation range) as private and maps nothing.
    bool stun = true;
};

// A home network of four network namespaces of this test run's own, connected by veth pairs
// that are created inside them, so nothing exists on the machine's own interfaces:
//
//   lan  10.77.0.2/24 ── 10.77.0.1 ┐
//                                  rtr 198.51.100.2 ── 198.51.100.1/24 wan
//   lan2 10.77.1.2/24 ── 10.77.1.1 ┘
//
// rtr forwards with nftables NAT and runs Debian's miniupnpd (UPnP IGD, NAT-PMP and PCP); wan
// runs a STUN server for it and has no route to the LAN, so only the router's mappings lead
// there. wan has no route onward, so nothing sent in the LAN gets beyond the three namespaces.
// Needs root. Everything is removed again on destruction: the programs by their pids, then the
// namespaces by their names.
class RealRouterNetwork {
public:
    static constexpr const char *kPublicIPv4 = "198.51.100.2";
    static constexpr const char *kLanIPv4 = "10.77.0.2";
    static constexpr const char *kSecondLanIPv4 = "10.77.1.2";
    static constexpr const char *kWanIPv4 = "198.51.100.1";

    RealRouterNetwork();
    ~RealRouterNetwork();
    RealRouterNetwork(const RealRouterNetwork &) = delete;
    RealRouterNetwork &operator=(const RealRouterNetwork &) = delete;

    // Builds the namespaces and starts the STUN server; throws std::runtime_error with the reason.
    void create();
    // Starts miniupnpd and waits until it forwards; throws std::runtime_error with its log.
    void startRouter(RouterOptions options = {});
    // A reboot of the router: the daemon stops, its mappings go (they outlive the daemon in
    // nftables, which a reboot empties), and it starts again.
    void restartRouter(RouterOptions options = {});
    // Adds nftables rules to rtr (for example a table that drops one protocol), or removes
    // such a table again; throws on failure.
    void addRouterRules(const std::string &ruleset);
    void removeRouterRules(const std::string &table);
    // The NAT rules the daemon installed (chain prerouting_miniupnpd).
    std::string routerRedirects() const;
    std::string routerLog() const;

    // A LAN host (LanHost) in lan, or in lan2; its answers are parsed JSON lines.
    class Host {
    public:
        Host(const QStringList &command, const QString &logFile);
        nlohmann::json request(const std::string &command);
        bool isReady() const { return m_ready; }
        std::string log() const;

    private:
        QString m_logFile;
        ChildProcess m_process;
        bool m_ready = false;
    };
    enum class Lan { first, second };
    std::unique_ptr<Host> startHost(const QUuid &hostDeviceID, Lan lan = Lan::first);

    // What a WAN client gets from the router's public address: the first line a TCP server
    // sends ("connect") or the answer to one UDP datagram ("udp"); empty when nothing came.
    std::string fromWan(const char *protocol, quint16 port) const;

private:
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QStringList in(const std::string &ns, const QStringList &command) const;
    std::string name(const char *role) const;
    void must(const QStringList &command) const;

    QTemporaryDir m_dir;
    std::string m_prefix;
    std::vector<std::string> m_namespaces;  // created by this object, removed by it
    std::unique_ptr<ChildProcess> m_stun;
    std::unique_ptr<ChildProcess> m_daemon;
    std::size_t m_daemonLogStart = 0;  // where the log of the running daemon begins
};

}  // namespace tolvan::e2e::router

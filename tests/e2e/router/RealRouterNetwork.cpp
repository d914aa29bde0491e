#include "RealRouterNetwork.h"

#include <QFile>

#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace tolvan::e2e::router {

namespace {

using namespace std::chrono_literals;

constexpr const char *kDaemon = "/usr/sbin/miniupnpd";
constexpr auto kReplyTimeout = 60s;

// The tables and chains miniupnpd fills but does not create (its default names), the LAN's
// outbound NAT, and a forward policy that lets in from the WAN only what the daemon maps.
constexpr const char *kRouterRuleset = R"(table inet filter {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname { "rtr-lan", "rtr-lan2" } oifname "rtr-wan" accept
    jump miniupnpd
  }
  chain miniupnpd {
  }
  chain prerouting {
    type nat hook prerouting priority -100; policy accept;
    jump prerouting_miniupnpd
  }
  chain postrouting {
    type nat hook postrouting priority 100; policy accept;
    jump postrouting_miniupnpd
    oifname "rtr-wan" masquerade
  }
  chain prerouting_miniupnpd {
  }
  chain postrouting_miniupnpd {
  }
}
)";

std::string readAll(const QString &file) {
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll().toStdString();
}

QStringList words(std::initializer_list<std::string> list) {
    QStringList out;
    for (const std::string &w : list) out << QString::fromStdString(w);
    return out;
}

std::string shown(const QStringList &command) {
    return command.join(QLatin1Char(' ')).toStdString();
}

}  // namespace

RealRouterNetwork::RealRouterNetwork() {
    static std::atomic<int> runs{0};
    m_prefix = "tolvan-rr" + std::to_string(::getpid()) + "-" + std::to_string(runs++);
}

RealRouterNetwork::~RealRouterNetwork() {
    m_daemon.reset();
    m_stun.reset();
    for (auto it = m_namespaces.rbegin(); it != m_namespaces.rend(); ++it) {
        ChildProcess::run(words({"ip", "netns", "delete", *it}));
    }
}

std::string RealRouterNetwork::name(const char *role) const {
    return m_prefix + "-" + role;
}

QStringList RealRouterNetwork::in(const std::string &ns, const QStringList &command) const {
    return words({"ip", "netns", "exec", name(ns.c_str())}) + command;
}

void RealRouterNetwork::must(const QStringList &command) const {
    const auto result = ChildProcess::run(command);
    if (result.status != 0) throw std::runtime_error(shown(command) + " failed: " + result.output);
}

void RealRouterNetwork::create() {
    if (!m_dir.isValid()) throw std::runtime_error("no temporary directory");
    for (const char *role : {"lan", "lan2", "rtr", "wan"}) {
        must(words({"ip", "netns", "add", name(role)}));
        m_namespaces.push_back(name(role));
        must(words({"ip", "-n", name(role), "link", "set", "lo", "up"}));
    }
    const std::string rtr = name("rtr");
    // The veth pairs come to life inside rtr, with their other ends moved straight into the
    // other namespace: no interface ever appears in the machine's own namespace.
    struct Link {
        const char *ns, *outer, *inner, *outerAddress, *innerAddress;
    };
    for (const Link &l : {Link{"lan", "rtr-lan", "veth-lan", "10.77.0.1/24", "10.77.0.2/24"},
                          Link{"lan2", "rtr-lan2", "veth-lan", "10.77.1.1/24", "10.77.1.2/24"},
                          Link{"wan", "rtr-wan", "veth-wan", "198.51.100.2/24", "198.51.100.1/24"}}) {
        const std::string other = name(l.ns);
        must(words({"ip", "-n", rtr, "link", "add", l.outer, "type", "veth", "peer", "name", l.inner, "netns", other}));
        must(words({"ip", "-n", rtr, "addr", "add", l.outerAddress, "dev", l.outer}));
        must(words({"ip", "-n", other, "addr", "add", l.innerAddress, "dev", l.inner}));
        must(words({"ip", "-n", rtr, "link", "set", l.outer, "up"}));
        must(words({"ip", "-n", other, "link", "set", l.inner, "up"}));
    }
    must(words({"ip", "-n", name("lan"), "route", "add", "default", "via", "10.77.0.1"}));
    must(words({"ip", "-n", name("lan2"), "route", "add", "default", "via", "10.77.1.1"}));
    must(words({"ip", "-n", rtr, "route", "add", "default", "via", "198.51.100.1"}));
    must(in("rtr", words({"sysctl", "-qw", "net.ipv4.ip_forward=1"})));
    addRouterRules(kRouterRuleset);

    // The daemon asks the STUN server at start and gives up without it: it must answer first.
    m_stun = std::make_unique<ChildProcess>(in("wan", QStringList{TOLVAN_ROUTER_PEER} << "stun" << kWanIPv4 << "3478"),
                                            path("stun.log"));
    if (m_stun->readLine(20s) != "ready") {
        throw std::runtime_error("the STUN server did not start: " + readAll(path("stun.log")));
    }
}

void RealRouterNetwork::addRouterRules(const std::string &ruleset) {
    const QString file = path(QStringLiteral("rules-%1.nft").arg(QUuid::createUuid().toString(QUuid::Id128)));
    QFile f(file);
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::fromStdString(ruleset)) < 0) {
        throw std::runtime_error("cannot write " + file.toStdString());
    }
    f.close();
    must(in("rtr", QStringList{"nft", "-f", file}));
}

void RealRouterNetwork::startRouter(RouterOptions options) {
    m_daemon.reset();  // one daemon at a time
    std::string config =
        "ext_ifname=rtr-wan\n"
        "listening_ip=rtr-lan\n"
        "listening_ip=rtr-lan2\n"
        "http_port=5000\n"
        "enable_natpmp=yes\n"  // NAT-PMP and PCP
        "secure_mode=yes\n"
        "ipv6_disable=yes\n"
        "system_uptime=no\n"
        "notify_interval=60\n"
        "clean_ruleset_interval=600\n"
        "min_lifetime=120\n"
        "max_lifetime=86400\n"
        "uuid=6d2677bf-2f76-4616-8d5b-e8b4bc951307\n"
        "friendly_name=test router\n";
    config += options.upnp ? "enable_upnp=yes\n" : "enable_upnp=no\n";
    if (options.stun) {
        // miniupnpd refuses a WAN address of a documentation range unless STUN reports it.
        config +=
            "ext_perform_stun=yes\n"
            "ext_stun_host=198.51.100.1\n"
            "ext_stun_port=3478\n";
    }
    if (options.allowCertificatePort) {
        config +=
            "allow 80 10.77.0.0/16 8081\n"
            "allow 443 10.77.0.0/16 8443\n";
    }
    config +=
        "allow 1024-65535 10.77.0.0/16 1024-65535\n"
        "deny 0-65535 0.0.0.0/0 0-65535\n";
    QFile f(path("miniupnpd.conf"));
    if (!f.open(QIODevice::WriteOnly) || f.write(QByteArray::fromStdString(config)) < 0) {
        throw std::runtime_error("cannot write the daemon's configuration");
    }
    f.close();
    m_daemonLogStart = routerLog().size();
    // -d: in the foreground, logging to standard error; -P: a pid file of ours, not the machine's.
    // The daemon also sends every line to syslog, which without a syslog daemon writes it to
    // /dev/console: the machine's serial line, shared with every other daemon there, which on a
    // busy machine takes a tenth of a second a line and so held the daemon's answers back past the
    // host's time-outs. In a mount namespace of its own /dev/console leads to /dev/null instead;
    // unshare and the shell exec, so the pid stays the daemon's.
    m_daemon = std::make_unique<ChildProcess>(
        in("rtr", QStringList{"unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                              "mount --bind /dev/null /dev/console && exec \"$0\" \"$@\"", kDaemon, "-f",
                              path("miniupnpd.conf"), "-d", "-P", path("miniupnpd.pid")}),
        path("miniupnpd.log"), ChildProcess::Output::log);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        const std::string log = routerLog().substr(m_daemonLogStart);
        const bool forwarding = !options.stun || log.find("Port forwarding is now enabled") != std::string::npos;
        if (forwarding && log.find("Listening for NAT-PMP/PCP traffic") != std::string::npos) return;
        if (!m_daemon->isRunning() || std::chrono::steady_clock::now() > deadline) {
            throw std::runtime_error("miniupnpd did not come up:\n" + log);
        }
        std::this_thread::sleep_for(50ms);  // polling the daemon's log, bounded by the deadline
    }
}

void RealRouterNetwork::restartRouter(RouterOptions options) {
    m_daemon.reset();
    for (const char *chain : {"miniupnpd", "prerouting_miniupnpd", "postrouting_miniupnpd"}) {
        must(in("rtr", words({"nft", "flush", "chain", "inet", "filter", chain})));
    }
    startRouter(options);
}

void RealRouterNetwork::removeRouterRules(const std::string &table) {
    must(in("rtr", words({"nft", "delete", "table", "inet", table})));
}

std::string RealRouterNetwork::routerLog() const {
    return readAll(path("miniupnpd.log"));
}

std::string RealRouterNetwork::routerRedirects() const {
    return ChildProcess::run(in("rtr", words({"nft", "list", "chain", "inet", "filter", "prerouting_miniupnpd"})))
        .output;
}

std::string RealRouterNetwork::fromWan(const char *protocol, quint16 port) const {
    const auto result = ChildProcess::run(
        in("wan", QStringList{TOLVAN_ROUTER_PEER} << protocol << kPublicIPv4 << QString::number(port)));
    if (result.status != 0) return {};
    std::string line = result.output;
    while (!line.empty() && line.back() == '\n') line.pop_back();
    return line;
}

std::unique_ptr<RealRouterNetwork::Host> RealRouterNetwork::startHost(const QUuid &hostDeviceID, Lan lan) {
    const QString id = hostDeviceID.toString(QUuid::WithoutBraces);
    const QString log = path(QStringLiteral("host-%1.log").arg(id));
    auto host = std::make_unique<Host>(
        in(lan == Lan::first ? "lan" : "lan2", QStringList{TOLVAN_ROUTER_PEER} << "lan" << id), log);
    if (!host->isReady()) throw std::runtime_error("the LAN host did not start: " + host->log());
    return host;
}

RealRouterNetwork::Host::Host(const QStringList &command, const QString &logFile)
    : m_logFile(logFile), m_process(command, logFile) {
    m_ready = m_process.readLine(20s) == "ready";
}

nlohmann::json RealRouterNetwork::Host::request(const std::string &command) {
    m_process.send(command);
    const auto line = m_process.readLine(kReplyTimeout);
    if (!line) return {{"ok", false}, {"error", "no answer to " + command}};
    return nlohmann::json::parse(*line, nullptr, false);
}

std::string RealRouterNetwork::Host::log() const {
    return readAll(m_logFile);
}

}  // namespace tolvan::e2e::router

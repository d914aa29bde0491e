#include "webrtc/testing/TestNetwork.h"

#include "StunResponder.h"

#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <initializer_list>
#include <vector>

namespace tolvan::webrtc {

namespace {

bool ip(std::initializer_list<std::string> args) {
    QStringList list;
    for (const auto &a : args) list << QString::fromStdString(a);
    return QProcess::execute(QStringLiteral("ip"), list) == 0;
}

}  // namespace

InNamespace::InNamespace(const std::string &name) {
    m_home = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    const int target = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    m_entered = m_home >= 0 && target >= 0 && ::setns(target, CLONE_NEWNET) == 0;
    if (target >= 0) ::close(target);
}

InNamespace::~InNamespace() {
    if (m_entered) ::setns(m_home, CLONE_NEWNET);
    if (m_home >= 0) ::close(m_home);
}

std::string TestNetwork::name(const char *part) const { return m_prefix + "-" + part; }

std::string TestNetwork::peerNamespace(int index) const { return name(index == 0 ? "a" : "b"); }

namespace {

// A router's rules: the LAN masqueraded onto the WAN; from the WAN only what answers the LAN.
// The input rule keeps the far peer's early checks from leaving a conntrack entry on the router
// that would make masquerade pick another port for the peer's own packets.
const char *kRouterRules = R"(table ip nat {
  chain post { type nat hook postrouting priority srcnat; oifname "wan" masquerade; }
}
table ip filter {
  chain input { type filter hook input priority filter; policy accept;
    iifname "wan" ct state != established,related drop
  }
  chain forward { type filter hook forward priority filter; policy drop;
    ct state established,related accept
    iifname "lan" oifname "wan" accept
  }
}
)";

bool inNamespace(const std::string &ns, const QStringList &command, const QByteArray &input = {}) {
    QProcess process;
    process.start(QStringLiteral("ip"), QStringList{"netns", "exec", QString::fromStdString(ns)} + command);
    if (!process.waitForStarted()) return false;
    if (!input.isEmpty()) process.write(input);
    process.closeWriteChannel();
    return process.waitForFinished() && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
}

}  // namespace

std::unique_ptr<TestNetwork> TestNetwork::make(std::string &why) { return build(why, false); }

std::unique_ptr<TestNetwork> TestNetwork::makeBehindNats(std::string &why) { return build(why, true); }

std::unique_ptr<TestNetwork> TestNetwork::build(std::string &why, bool nat) {
    std::unique_ptr<TestNetwork> net(new TestNetwork);
    net->m_prefix = "twr" + std::to_string(::getpid());
    net->m_nat = nat;
    const std::string hub = net->name("hub");
    std::vector<std::string> namespaces{hub, net->peerNamespace(0), net->peerNamespace(1)};
    if (nat) namespaces.insert(namespaces.end(), {net->name("ra"), net->name("rb")});
    for (const std::string &ns : namespaces) {
        if (!ip({"netns", "add", ns})) {
            why = "cannot add network namespace " + ns;
            return nullptr;
        }
        if (!ip({"-n", ns, "link", "set", "lo", "up"}) ||
            QProcess::execute("ip", {"netns", "exec", QString::fromStdString(ns), "sysctl", "-qw",
                                     "net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"}) != 0) {
            why = "cannot set up " + ns;
            return nullptr;
        }
    }
    bool ok = ip({"-n", hub, "link", "add", "br0", "type", "bridge"}) &&
              ip({"-n", hub, "addr", "add", "198.51.100.1/24", "dev", "br0"}) &&
              ip({"-n", hub, "link", "set", "br0", "up"});
    for (int i = 0; ok && i < 2; ++i) {
        const std::string port = i == 0 ? "va" : "vb";
        const std::string peer = net->peerNamespace(i);
        const std::string address = i == 0 ? "198.51.100.10/24" : "198.51.100.20/24";
        if (!nat) {
            ok = ip({"-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", peer}) &&
                 ip({"-n", hub, "link", "set", port, "master", "br0", "up"}) &&
                 ip({"-n", peer, "addr", "add", address, "dev", "eth0"}) &&
                 ip({"-n", peer, "link", "set", "eth0", "up"});
            continue;
        }
        const std::string router = net->name(i == 0 ? "ra" : "rb");
        const std::string lan = i == 0 ? "10.1.0" : "10.2.0";
        ok = ip({"-n", hub, "link", "add", port, "type", "veth", "peer", "name", "wan", "netns", router}) &&
             ip({"-n", hub, "link", "set", port, "master", "br0", "up"}) &&
             ip({"-n", router, "addr", "add", address, "dev", "wan"}) && ip({"-n", router, "link", "set", "wan", "up"}) &&
             ip({"-n", router, "link", "add", "lan", "type", "veth", "peer", "name", "eth0", "netns", peer}) &&
             ip({"-n", router, "addr", "add", lan + ".1/24", "dev", "lan"}) &&
             ip({"-n", router, "link", "set", "lan", "up"}) &&
             inNamespace(router, {"sysctl", "-qw", "net.ipv4.ip_forward=1"}) &&
             inNamespace(router, {"nft", "-f", "-"}, kRouterRules) &&
             ip({"-n", peer, "addr", "add", lan + ".2/24", "dev", "eth0"}) &&
             ip({"-n", peer, "link", "set", "eth0", "up"}) &&
             ip({"-n", peer, "route", "add", "default", "via", lan + ".1"});
    }
    if (!ok) {
        why = "cannot link the namespaces";
        return nullptr;
    }

    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0) {
        why = "no pipe";
        return nullptr;
    }
    net->m_stopWrite = stop[1];
    std::promise<bool> listening;
    auto opened = listening.get_future();
    net->m_stun = std::thread([hub, stopRead = stop[0], listening = std::move(listening)]() mutable {
        const InNamespace inHub(hub);
        e2e::router::StunResponder stun("198.51.100.1", 3478);
        listening.set_value(inHub.entered() && stun.isOpen());
        if (stun.isOpen()) stun.serveUntilReadable(stopRead);
        ::close(stopRead);
    });
    if (!opened.get()) {
        why = "the STUN server did not start";
        return nullptr;
    }
    return net;
}

TestNetwork::~TestNetwork() {
    if (m_stopWrite >= 0) ::close(m_stopWrite);
    if (m_stun.joinable()) m_stun.join();
    for (const char *part : {"hub", "a", "b"}) ip({"netns", "del", name(part)});
    if (m_nat) {
        for (const char *part : {"ra", "rb"}) ip({"netns", "del", name(part)});
    }
}

}  // namespace tolvan::webrtc

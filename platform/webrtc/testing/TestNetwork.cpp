#include "webrtc/testing/TestNetwork.h"

#include "StunResponder.h"

#include <QProcess>
#include <QStringList>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <future>
#include <initializer_list>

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

std::unique_ptr<TestNetwork> TestNetwork::make(std::string &why) {
    std::unique_ptr<TestNetwork> net(new TestNetwork);
    net->m_prefix = "twr" + std::to_string(::getpid());
    const std::string hub = net->name("hub");
    for (const std::string &ns : {hub, net->peerNamespace(0), net->peerNamespace(1)}) {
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
        ok = ip({"-n", hub, "link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", peer}) &&
             ip({"-n", hub, "link", "set", port, "master", "br0", "up"}) &&
             ip({"-n", peer, "addr", "add", address, "dev", "eth0"}) && ip({"-n", peer, "link", "set", "eth0", "up"});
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
}

}  // namespace tolvan::webrtc

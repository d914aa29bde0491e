#pragma once
#include "webrtc/GstPeerConnectionFactory.h"

#include <memory>
#include <string>
#include <thread>

namespace tolvan::webrtc {

// Three network namespaces of the test's own: a hub with a bridge and a STUN server on
// 198.51.100.1:3478, and two peers on it, 198.51.100.10 and .20. Nothing links them to the
// machine's own network. Needs root.
class TestNetwork {
public:
    // None, with the reason, when the namespaces cannot be made.
    static std::unique_ptr<TestNetwork> make(std::string &why);
    // The same, but each peer sits behind a router of its own that masquerades it onto the hub
    // (198.51.100.10 and .20) and maps no port: peer a is 10.1.0.2, peer b 10.2.0.2, and only
    // what a peer sent out first is let back in.
    static std::unique_ptr<TestNetwork> makeBehindNats(std::string &why);
    ~TestNetwork();

    std::string peerNamespace(int index) const;  // 0 or 1
    // The router namespace of peer `index` (makeBehindNats only): its link to the hub is "wan".
    std::string routerNamespace(int index) const { return name(index == 0 ? "ra" : "rb"); }
    static constexpr const char *kStunUrl = "stun:198.51.100.1:3478";

private:
    TestNetwork() = default;
    std::string name(const char *part) const;
    static std::unique_ptr<TestNetwork> build(std::string &why, bool nat);

    std::string m_prefix;
    bool m_nat = false;
    int m_stopWrite = -1;
    std::thread m_stun;
};

// The calling thread in a network namespace, for as long as this lives.
class InNamespace {
public:
    explicit InNamespace(const std::string &name);
    ~InNamespace();
    InNamespace(const InNamespace &) = delete;
    InNamespace &operator=(const InNamespace &) = delete;
    bool entered() const { return m_entered; }

private:
    int m_home = -1;
    bool m_entered = false;
};

// webrtcbin peers whose threads live in one namespace.
class InNamespaceFactory final : public PeerConnectionFactory {
public:
    explicit InNamespaceFactory(std::string ns) : m_ns(std::move(ns)) {}
    std::unique_ptr<PeerConnection> makePeerConnection(const PeerConnectionConfiguration &configuration,
                                                       PeerConnectionDelegate &delegate) override {
        const InNamespace inside(m_ns);
        if (!inside.entered()) return nullptr;
        return m_inner.makePeerConnection(configuration, delegate);
    }

private:
    std::string m_ns;
    GstPeerConnectionFactory m_inner;
};

}  // namespace tolvan::webrtc

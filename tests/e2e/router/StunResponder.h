#pragma once
#include <cstdint>
#include <string>

namespace tolvan::e2e::router {

// A STUN server that answers every Binding Request from where it came, with the request's own
// source as MAPPED-ADDRESS and XOR-MAPPED-ADDRESS (a classic request without the magic cookie,
// as ICE agents send for discovery, gets MAPPED-ADDRESS alone), and ignores CHANGE-REQUEST. A router daemon
// that learns its public address by STUN then sees an unfiltered one-to-one address: the only
// way it accepts a WAN address from a documentation range.
class StunResponder {
public:
    // Binds UDP `address`:`port`; isOpen() tells whether that worked.
    StunResponder(const std::string &address, std::uint16_t port);
    ~StunResponder();
    StunResponder(const StunResponder &) = delete;
    StunResponder &operator=(const StunResponder &) = delete;

    bool isOpen() const { return m_socket >= 0; }
    // Answers requests until `stopFd` becomes readable or closes (the test closes our input).
    void serveUntilReadable(int stopFd);

private:
    int m_socket = -1;
};

}  // namespace tolvan::e2e::router

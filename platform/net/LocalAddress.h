#pragma once
#include <QHostAddress>

#include <optional>

namespace tolvan::net {

// This machine's own IPv4 address on the route toward `peer`: a UDP socket is connected to it
// (no datagram is sent; the routing table only picks the source) and its local address read.
// None when `peer` is not IPv4 or there is no route. Does not block.
std::optional<QHostAddress> localIPv4Toward(const QHostAddress &peer, quint16 port);

}  // namespace tolvan::net

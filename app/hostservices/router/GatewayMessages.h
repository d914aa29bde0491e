#pragma once
#include "hostservices/router/GatewayLease.h"
#include "hostservices/router/GatewayMapping.h"

#include <QByteArray>
#include <QString>

#include <optional>

// The PCP (RFC 6887) MAP and NAT-PMP (RFC 6886) messages of the port-mapping client: the
// requests byte for byte and the ordered tests of their answers. Failures are
// GatewayPortMappingClientError.
namespace tolvan::hostservices::router::gatewaymessages {

constexpr int kPcpNonceSize = 12;

// The 60-byte MAP request. Throws invalidResponse ("invalid PCP client address") when the
// nonce is not 12 bytes or `privateIPv4` is not a dotted quad.
QByteArray pcpMapRequest(const GatewayMapping &mapping, const QString &privateIPv4, const QByteArray &nonce,
                         quint32 lifetime, const std::optional<QString> &suggestedExternalIPv4);
// The lease of a MAP answer to that request, or the failure of the first test it fails.
GatewayLease pcpMapLease(const QByteArray &answer, const GatewayMapping &mapping, const QByteArray &nonce,
                         quint32 requestedLifetime);

QByteArray natPMPPublicAddressRequest();
QString natPMPPublicAddress(const QByteArray &answer);
// Lifetime 0 with suggested port 0 deletes.
QByteArray natPMPMapRequest(const GatewayMapping &mapping, quint32 lifetime);
GatewayLease natPMPMapLease(const QByteArray &answer, const GatewayMapping &mapping, const QString &publicIPv4,
                            quint32 requestedLifetime);

// The dotted text of an IPv4-mapped IPv6 address (::ffff:a.b.c.d), else none.
std::optional<QString> mappedIPv4(const QByteArray &sixteenBytes);

}  // namespace tolvan::hostservices::router::gatewaymessages

/*
 * Builds port-mapping requests in fixed-size zeroed buffers and turns the router's answers into
 * leases. Numbers go through the put and get helpers, which use network byte order at fixed
 * offsets. Each answer is tested for length, version and opcode first, then for its result code,
 * and only then are its remaining fields read, so a refusal is reported as a refusal and not as a
 * mismatch. Nothing here keeps state or touches the network.
 */
#include "hostservices/router/GatewayMessages.h"

#include "hostservices/router/GatewayPortMappingClientError.h"
#include "hostservices/router/Ipv4Text.h"

namespace tolvan::hostservices::router::gatewaymessages {

namespace {

using Error = GatewayPortMappingClientError;

// The high byte goes first: port 8443 is 0x20FB and is written as 20 FB. The buffer must already
// reach past at + 1.
void put16(QByteArray &out, int at, quint16 v) {
    out[at] = static_cast<char>(v >> 8);
    out[at + 1] = static_cast<char>(v & 0xFF);
}
void put32(QByteArray &out, int at, quint32 v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
}
// The cast to unsigned keeps bytes from 0x80 up positive where char is signed; the comparisons
// with 0x81 and the shifts in get16 and get32 depend on it.
quint8 byteAt(const QByteArray &in, int at) { return static_cast<quint8>(in[at]); }
quint16 get16(const QByteArray &in, int at) { return static_cast<quint16>((byteAt(in, at) << 8) | byteAt(in, at + 1)); }
quint32 get32(const QByteArray &in, int at) {
    return (quint32(byteAt(in, at)) << 24) | (quint32(byteAt(in, at + 1)) << 16) | (quint32(byteAt(in, at + 2)) << 8) |
           quint32(byteAt(in, at + 3));
}
// Writes just the last six of the sixteen address bytes. The ten before them must already be zero,
// which holds in the zero-filled request buffer.
void putMappedIPv4(QByteArray &out, int at, const std::array<std::uint8_t, 4> &octets) {
    out[at + 10] = static_cast<char>(0xFF);
    out[at + 11] = static_cast<char>(0xFF);
    for (int i = 0; i < 4; ++i) out[at + 12 + i] = static_cast<char>(octets[static_cast<std::size_t>(i)]);
}
// These are the IP protocol numbers of TCP and UDP, which PCP uses; NAT-PMP has opcodes of its own
// for the two.
quint8 pcpProtocol(GatewayTransport t) { return t == GatewayTransport::tcp ? 6 : 17; }
quint8 natPMPOpcode(GatewayTransport t) { return t == GatewayTransport::tcp ? 2 : 1; }
QString dotted(const QByteArray &in, int at) {
    return QStringLiteral("%1.%2.%3.%4").arg(byteAt(in, at)).arg(byteAt(in, at + 1)).arg(byteAt(in, at + 2)).arg(
        byteAt(in, at + 3));
}

}  // namespace

QByteArray pcpMapRequest(const GatewayMapping &mapping, const QString &privateIPv4, const QByteArray &nonce,
                         quint32 lifetime, const std::optional<QString> &suggestedExternalIPv4) {
    const auto client = ipv4Octets(privateIPv4);
    if (nonce.size() != kPcpNonceSize || !client) throw Error::invalidResponse(QStringLiteral("invalid PCP client address"));
    QByteArray out(60, '\0');
    out[0] = 2;
    out[1] = 1;
    put32(out, 4, lifetime);
    putMappedIPv4(out, 8, *client);
    // Replaces as many bytes as it inserts, given the size test above, so the later offsets and
    // the total of 60 stay right.
    out.replace(24, kPcpNonceSize, nonce);
    out[36] = static_cast<char>(pcpProtocol(mapping.transport));
    put16(out, 40, mapping.internalPort);
    put16(out, 42, mapping.suggestedExternalPort);
    if (suggestedExternalIPv4) {
        // Text that is not a dotted quad is no error: the field stays zero, just as without a
        // suggestion.
        if (const auto external = ipv4Octets(*suggestedExternalIPv4)) putMappedIPv4(out, 44, *external);
    }
    return out;
}

std::optional<QString> mappedIPv4(const QByteArray &bytes) {
    if (bytes.size() != 16) return std::nullopt;
    for (int i = 0; i < 10; ++i) {
        if (bytes[i] != 0) return std::nullopt;
    }
    if (byteAt(bytes, 10) != 0xFF || byteAt(bytes, 11) != 0xFF) return std::nullopt;
    return dotted(bytes, 12);
}

GatewayLease pcpMapLease(const QByteArray &answer, const GatewayMapping &mapping, const QByteArray &nonce,
                         quint32 requestedLifetime) {
    // 0x81 is the MAP opcode 1 with the response bit 0x80 set. The length test comes first because
    // the reads below reach byte 59.
    if (answer.size() < 60 || byteAt(answer, 0) != 2 || byteAt(answer, 1) != 0x81) throw Error(Error::Case::unsupported);
    if (byteAt(answer, 3) != 0) throw Error::rejected(QStringLiteral("PCP result %1").arg(byteAt(answer, 3)));
    const QString mismatch = QStringLiteral("PCP MAP response did not match the request");
    // Nonce, protocol and internal port must come back as sent; otherwise the answer belongs to
    // another request or mapping.
    if (answer.mid(24, kPcpNonceSize) != nonce) throw Error::invalidResponse(mismatch);
    if (byteAt(answer, 36) != pcpProtocol(mapping.transport)) throw Error::invalidResponse(mismatch);
    if (get16(answer, 40) != mapping.internalPort) throw Error::invalidResponse(mismatch);
    const auto publicIPv4 = mappedIPv4(answer.mid(44, 16));
    const QString notIPv4 = QStringLiteral("PCP did not return an IPv4 mapping");
    if (!publicIPv4) throw Error::invalidResponse(notIPv4);
    const quint16 externalPort = get16(answer, 42);
    const quint32 lifetime = get32(answer, 4);
    // A delete asks for lifetime 0 and may be answered with zeros, so zero port and zero lifetime
    // are failures just for a real mapping.
    if (requestedLifetime != 0 && externalPort == 0) throw Error::invalidResponse(notIPv4);
    if (requestedLifetime != 0 && lifetime == 0) throw Error::rejected(QStringLiteral("PCP returned a zero mapping lifetime"));
    return {mapping, externalPort, *publicIPv4, lifetime};
}

// Version 0 and opcode 0, the whole of the request.
QByteArray natPMPPublicAddressRequest() { return QByteArray(2, '\0'); }

QString natPMPPublicAddress(const QByteArray &answer) {
    if (answer.size() < 12 || byteAt(answer, 0) != 0 || byteAt(answer, 1) != 0x80) throw Error(Error::Case::unsupported);
    if (const quint16 result = get16(answer, 2); result != 0) {
        throw Error::rejected(QStringLiteral("NAT-PMP result %1").arg(result));
    }
    const QString address = dotted(answer, 8);
    if (!ipv4Octets(address)) throw Error::invalidResponse(QStringLiteral("NAT-PMP returned an invalid public IPv4"));
    return address;
}

QByteArray natPMPMapRequest(const GatewayMapping &mapping, quint32 lifetime) {
    QByteArray out(12, '\0');
    out[1] = static_cast<char>(natPMPOpcode(mapping.transport));
    put16(out, 4, mapping.internalPort);
    put16(out, 6, mapping.suggestedExternalPort);
    put32(out, 8, lifetime);
    return out;
}

GatewayLease natPMPMapLease(const QByteArray &answer, const GatewayMapping &mapping, const QString &publicIPv4,
                            quint32 requestedLifetime) {
    // The answer's opcode is the request's plus 128: 130 for TCP and 129 for UDP, so an answer for
    // the other transport fails here.
    if (answer.size() < 16 || byteAt(answer, 0) != 0 || byteAt(answer, 1) != 128 + natPMPOpcode(mapping.transport)) {
        throw Error(Error::Case::unsupported);
    }
    if (const quint16 result = get16(answer, 2); result != 0) {
        throw Error::rejected(QStringLiteral("NAT-PMP result %1").arg(result));
    }
    if (get16(answer, 8) != mapping.internalPort) {
        throw Error::invalidResponse(QStringLiteral("NAT-PMP mapping response did not match the internal port"));
    }
    const quint16 externalPort = get16(answer, 10);
    const quint32 lifetime = get32(answer, 12);
    if (requestedLifetime != 0 && (externalPort == 0 || lifetime == 0)) {
        throw Error::rejected(QStringLiteral("NAT-PMP returned an unusable mapping"));
    }
    // The mapping answer carries no public address, so the lease takes the one the caller obtained
    // from natPMPPublicAddress.
    return {mapping, externalPort, publicIPv4, lifetime};
}

}  // namespace tolvan::hostservices::router::gatewaymessages

/*
 * Pins the bytes of PCP and NAT-PMP requests and the reading of their answers. Requests are
 * compared as hex with fixed strings. Answers run through tables of cases: the PCP ones each
 * change one good answer, the NAT-PMP ones spell out the whole packet. A case names either the
 * exact user text of the error or, with an empty text, a lease. Several answers are wrong in just
 * one place, so that each check is met on its own.
 */
#include "hostservices/router/GatewayMessages.h"

#include "hostservices/router/GatewayPortMappingClientError.h"

#include <gtest/gtest.h>

#include <functional>

namespace tolvan::hostservices::router {
namespace {

namespace msg = gatewaymessages;
using Error = GatewayPortMappingClientError;

// Twelve different bytes, so a shifted or shortened copy shows in the hex.
const QByteArray kNonce = QByteArray::fromHex("0102030405060708090a0b0c");

TEST(PcpRequest, IsTheSixtyByteMapRequest) {
    // 8443 is 20fb, 20005 is 4e25 and 3600 seconds is 00000e10, all in network byte order. The
    // fields add up to 24 bytes of header and 36 of MAP data.
    const QByteArray request = msg::pcpMapRequest({8443, 20005, GatewayTransport::tcp}, QStringLiteral("192.168.1.20"),
                                                  kNonce, 3600, std::nullopt);
    EXPECT_EQ(request.toHex(),
              "02010000" "00000e10" "00000000000000000000ffffc0a80114"  // header, client ::ffff:192.168.1.20
              "0102030405060708090a0b0c" "06000000" "20fb" "4e25"        // nonce, TCP, ports 8443 and 20005
              "00000000000000000000000000000000");                       // no suggested external address
    // Lifetime 0 asks for the mapping to be deleted. The lifetime sits at offset 4, the protocol
    // at 36 and the suggested external address at 44.
    const QByteArray deletion = msg::pcpMapRequest({40005, 40005, GatewayTransport::udp},
                                                   QStringLiteral("192.168.1.20"), kNonce, 0, QStringLiteral("203.0.113.7"));
    EXPECT_EQ(deletion.mid(4, 4).toHex(), "00000000");
    // 17 is UDP's protocol number, where the TCP request above has 6.
    EXPECT_EQ(static_cast<quint8>(deletion[36]), 17);
    // The suggested address is written IPv4-mapped: ffff, then cb007107 for 203.0.113.7.
    EXPECT_EQ(deletion.mid(44).toHex(), "00000000000000000000ffffcb007107");
}

// Each pair has one bad half: an address with three parts, or a nonce of 11 bytes. Both must end
// in the same user text, though only one is about the address.
TEST(PcpRequest, RefusesABadClientAddressOrNonce) {
    for (const auto &[address, nonce] : {std::pair{QStringLiteral("192.168.1"), kNonce},
                                         std::pair{QStringLiteral("192.168.1.20"), kNonce.left(11)}}) {
        try {
            (void)msg::pcpMapRequest({8443, 20005, GatewayTransport::tcp}, address, nonce, 3600, std::nullopt);
            FAIL();
        } catch (const Error &e) {
            EXPECT_EQ(e.userText(), "The automatic mapping service returned an invalid response: invalid PCP client address");
        }
    }
}

// A granted answer to the TCP request for 8443 and 20005. 81 is the MAP opcode with the answer bit
// set, the result is in byte 3, the lifetime in bytes 4 to 7 and the nonce in bytes 24 to 35.
// Protocol, ports and external address follow from offset 36. The cases change these bytes by
// index, so the layout must not shift.
QByteArray pcpAnswer() {
    QByteArray a = QByteArray::fromHex("02810000" "00000e10" "00000005" "000000000000000000000000"
                                       "0102030405060708090a0b0c" "06000000" "20fb" "4e25"
                                       "00000000000000000000ffffcb007107");
    return a;
}

// `change` edits a fresh copy of the good answer, so cases do not affect each other.
struct AnswerCase {
    const char *name;
    std::function<void(QByteArray &)> change;
    quint32 requestedLifetime;
    const char *failure;  // empty: a lease
};
class PcpAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(PcpAnswer, PassesTheTestsInOrder) {
    QByteArray answer = pcpAnswer();
    GetParam().change(answer);
    const GatewayMapping mapping{8443, 20005, GatewayTransport::tcp};
    // An error thrown here is not caught and fails the test.
    if (*GetParam().failure == '\0') {
        const GatewayLease lease = msg::pcpMapLease(answer, mapping, kNonce, GetParam().requestedLifetime);
        EXPECT_EQ(lease.mapping, mapping);
        EXPECT_EQ(lease.publicIPv4, "203.0.113.7");
        return;
    }
    try {
        (void)msg::pcpMapLease(answer, mapping, kNonce, GetParam().requestedLifetime);
        FAIL() << "accepted";
    } catch (const Error &e) {
        EXPECT_EQ(e.userText(), GetParam().failure);
    }
}

// Expected when the packet is no usable answer at all: too short, another version or another
// opcode.
constexpr char kUnsupported[] = "The active network does not support PCP or NAT-PMP.";
// Expected when a well-formed answer belongs to another request: nonce, protocol or internal port
// differ.
constexpr char kMismatch[] = "The automatic mapping service returned an invalid response: PCP MAP response did not match the request";
// Expected for a zero external port as well as for an address without the IPv4-mapped prefix.
constexpr char kNotIPv4[] = "The automatic mapping service returned an invalid response: PCP did not return an IPv4 mapping";

// ResultBeforeNonce breaks two things at once, and its text shows that the result code is checked
// first. IPv6Address clears byte 54, the first ff of the IPv4-mapped prefix. The last case asks
// for lifetime 0, a deletion, and there a zero port and lifetime must be accepted, though each is
// refused when a lease was asked for.
INSTANTIATE_TEST_SUITE_P(
    Answers, PcpAnswer,
    testing::Values(
        AnswerCase{"Granted", [](QByteArray &) {}, 3600, ""},
        AnswerCase{"Short", [](QByteArray &a) { a.chop(1); }, 3600, kUnsupported},
        AnswerCase{"NotVersion2", [](QByteArray &a) { a[0] = 0; }, 3600, kUnsupported},
        AnswerCase{"NotAMapAnswer", [](QByteArray &a) { a[1] = 0x01; }, 3600, kUnsupported},
        AnswerCase{"ResultBeforeNonce", [](QByteArray &a) { a[3] = 2; a[24] = 9; }, 3600,
                   "The automatic mapping service rejected the request: PCP result 2"},
        AnswerCase{"NonceOneByteOff", [](QByteArray &a) { a[35] = 0x0d; }, 3600, kMismatch},
        AnswerCase{"OtherProtocol", [](QByteArray &a) { a[36] = 17; }, 3600, kMismatch},
        AnswerCase{"OtherInternalPort", [](QByteArray &a) { a[41] = 0x00; }, 3600, kMismatch},
        AnswerCase{"IPv6Address", [](QByteArray &a) { a[54] = 0; }, 3600, kNotIPv4},
        AnswerCase{"PortZero", [](QByteArray &a) { a[42] = 0; a[43] = 0; }, 3600, kNotIPv4},
        AnswerCase{"LifetimeZero", [](QByteArray &a) { a[6] = 0; a[7] = 0; }, 3600,
                   "The automatic mapping service rejected the request: PCP returned a zero mapping lifetime"},
        AnswerCase{"DeleteWithPortAndLifetimeZero", [](QByteArray &a) { a[42] = a[43] = a[6] = a[7] = 0; }, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NatPmp, RequestsAreByteExact) {
    EXPECT_EQ(msg::natPMPPublicAddressRequest().toHex(), "0000");
    // Version 0, opcode 2 for TCP, two reserved bytes, then both ports and the lifetime. The UDP
    // request below has opcode 1, and 40005 is 9c45.
    EXPECT_EQ(msg::natPMPMapRequest({8443, 20005, GatewayTransport::tcp}, 3600).toHex(), "0002000020fb4e2500000e10");
    // A deletion: external port and lifetime are both 0.
    EXPECT_EQ(msg::natPMPMapRequest({40005, 0, GatewayTransport::udp}, 0).toHex(), "000100009c45000000000000");
}

struct NatPmpCase {
    const char *name;
    const char *answerHex;
    GatewayTransport transport;
    quint32 lifetime;
    const char *failure;
    // Only read when the requested lifetime is not 0, so failing cases and the deletion leave it
    // out.
    quint32 grantedLifetime = 0;  // of a lease for a mapping
};
class NatPmpAnswer : public testing::TestWithParam<NatPmpCase> {};

TEST_P(NatPmpAnswer, PassesTheTestsInOrder) {
    const auto &c = GetParam();
    const GatewayMapping mapping{8443, 20005, c.transport};
    try {
        const auto lease = msg::natPMPMapLease(QByteArray::fromHex(c.answerHex), mapping, "203.0.113.7", c.lifetime);
        // Reached only when no error was thrown, so a case that expected one fails here.
        EXPECT_STREQ("", c.failure);
        // The answer to a deletion has no port or lifetime worth comparing.
        if (c.lifetime != 0) {
            EXPECT_EQ(lease.externalPort, 20005);
            EXPECT_EQ(lease.lifetime, c.grantedLifetime);
        }
    } catch (const Error &e) {
        EXPECT_EQ(e.userText(), c.failure);
    }
}

// The answers are 16 bytes: version, opcode, result, epoch, both ports, lifetime. 82 answers a TCP
// request, so it must not satisfy a UDP one. GrantedForLess has 0708, which is 1800 of the 3600
// seconds asked for, and the lease must carry the shorter time. DeleteAnswer has the zero port and
// lifetime that PortZero and LifetimeZero are refused for, and passes because lifetime 0 was
// requested.
INSTANTIATE_TEST_SUITE_P(
    Answers, NatPmpAnswer,
    testing::Values(
        NatPmpCase{"Granted", "008200000000000520fb4e2500000e10", GatewayTransport::tcp, 3600, "", 3600},
        NatPmpCase{"GrantedForLess", "008200000000000520fb4e2500000708", GatewayTransport::tcp, 3600, "", 1800},
        NatPmpCase{"TcpOpcodeToUdpRequest", "008200000000000520fb4e2500000e10", GatewayTransport::udp, 3600,
                   kUnsupported},
        NatPmpCase{"Short", "008200000000000520fb4e2500000e", GatewayTransport::tcp, 3600, kUnsupported},
        NatPmpCase{"Result", "008200030000000520fb4e2500000e10", GatewayTransport::tcp, 3600,
                   "The automatic mapping service rejected the request: NAT-PMP result 3"},
        NatPmpCase{"OtherInternalPort", "008200000000000520fc4e2500000e10", GatewayTransport::tcp, 3600,
                   "The automatic mapping service returned an invalid response: NAT-PMP mapping response did not "
                   "match the internal port"},
        NatPmpCase{"PortZero", "008200000000000520fb000000000e10", GatewayTransport::tcp, 3600,
                   "The automatic mapping service rejected the request: NAT-PMP returned an unusable mapping"},
        NatPmpCase{"LifetimeZero", "008200000000000520fb4e2500000000", GatewayTransport::tcp, 3600,
                   "The automatic mapping service rejected the request: NAT-PMP returned an unusable mapping"},
        NatPmpCase{"DeleteAnswer", "008200000000000520fb000000000000", GatewayTransport::tcp, 0, ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(NatPmp, PublicAddressAnswer) {
    EXPECT_EQ(msg::natPMPPublicAddress(QByteArray::fromHex("008000000000000acb007107")), "203.0.113.7");
    // Opcode 81 answers a UDP mapping request, so the packet is refused although its length and
    // address are as before.
    EXPECT_THROW((void)msg::natPMPPublicAddress(QByteArray::fromHex("008100000000000acb007107")), Error);
    // Here the opcode fits but the result is 3, and the text must name it even though an address
    // follows.
    try {
        (void)msg::natPMPPublicAddress(QByteArray::fromHex("008000030000000acb007107"));
        FAIL();
    } catch (const Error &e) {
        EXPECT_EQ(e.userText(), "The automatic mapping service rejected the request: NAT-PMP result 3");
    }
}

}  // namespace
}  // namespace tolvan::hostservices::router

// The STUN Binding exchange: a request answered by our server reads back as the address it saw,
// and the reader takes nothing but a well-formed success response to its own transaction.
#include "core/StunBinding.h"

#include <gtest/gtest.h>

namespace tolvan::protocol {
namespace {

const StunBinding::TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
const StunBinding::Address kSeen{0xC6336402, 40123};  // 198.51.100.2:40123

std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (const int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// A success response to kId holding `attributes`, whose length field says `length` (their size
// unless given).
std::string success(const std::string &attributes, std::optional<std::size_t> length = std::nullopt) {
    const std::size_t n = length.value_or(attributes.size());
    std::string out = bytes({0x01, 0x01, static_cast<int>(n >> 8), static_cast<int>(n & 0xFF), 0x21, 0x12, 0xA4, 0x42});
    for (const auto b : kId) out.push_back(static_cast<char>(b));
    return out + attributes;
}

// MAPPED-ADDRESS of 203.0.113.9:3478.
const std::string kMapped = bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x0D, 0x96, 203, 0, 113, 9});
const StunBinding::Address kMappedAddress{0xCB007109, 3478};

TEST(StunBinding, AnAnsweredRequestReadsBackAsTheAddressTheServerSaw) {
    const auto request = StunBinding::request(kId);
    ASSERT_EQ(request.size(), 20u);
    const auto answer = StunBinding::answer(request, kSeen);
    ASSERT_TRUE(answer);
    EXPECT_EQ(StunBinding::mappedAddress(*answer, kId), kSeen);
    // Another transaction's answer is not ours.
    auto other = kId;
    other[11] ^= 1;
    EXPECT_EQ(StunBinding::mappedAddress(*answer, other), std::nullopt);
}

TEST(StunBinding, ARequestWhoseLengthFieldDoesNotFitTheDatagramIsNotAnswered) {
    const std::string attribute = bytes({0x80, 0x22, 0x00, 0x04, 't', 'e', 's', 't'});  // SOFTWARE
    const auto withLength = [](std::string request, int length) {
        request[2] = static_cast<char>(length >> 8);
        request[3] = static_cast<char>(length & 0xFF);
        return request;
    };
    const std::string request = StunBinding::request(kId);
    const std::string classic = bytes({0x00, 0x01, 0x00, 0x00}) + std::string(16, '\x07');
    struct Case {
        const char *name;
        std::string request;
        bool answered;
    };
    const Case cases[] = {
        {"WithAnAttribute", withLength(request + attribute, 8), true},
        {"ClassicWithAnAttribute", withLength(classic + attribute, 8), true},
        {"LengthPastTheDatagram", withLength(request, 8), false},
        {"BytesPastTheLength", request + attribute, false},
        {"ClassicBytesPastTheLength", classic + attribute, false},
        {"LengthShortOfTheAttribute", withLength(request + attribute, 4), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto answer = StunBinding::answer(c.request, kSeen);
        EXPECT_EQ(answer.has_value(), c.answered);
        if (answer && c.request[4] == '\x21') {
            EXPECT_EQ(StunBinding::mappedAddress(*answer, kId), kSeen);
        }
    }
}

TEST(StunBinding, AClassicRequestGetsTheMappedAddressAloneAndNoAnswerIsMadeForOtherMessages) {
    std::string classic = bytes({0x00, 0x01, 0x00, 0x00});
    classic += std::string(16, '\x07');
    const auto answer = StunBinding::answer(classic, kSeen);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->size(), 20u + 12u);
    EXPECT_EQ(answer->substr(4, 16), classic.substr(4, 16));
    EXPECT_EQ(StunBinding::answer(bytes({0x01, 0x01, 0, 0}) + std::string(16, '\0'), kSeen), std::nullopt);
    EXPECT_EQ(StunBinding::answer("short", kSeen), std::nullopt);
}

TEST(StunBinding, TheReaderTakesOnlyAWellFormedIPv4Address) {
    const std::string xorOf = bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x9C ^ 0x21, 0xBB ^ 0x12, 198 ^ 0x21,
                                     51 ^ 0x12, 100 ^ 0xA4, 2 ^ 0x42});  // XOR-MAPPED-ADDRESS of kSeen
    // XOR-MAPPED-ADDRESS and MAPPED-ADDRESS of 10.0.0.1:1.
    const std::string laterXor = bytes({0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x21, 0x13, 10 ^ 0x21, 0x12, 0xA4,
                                        1 ^ 0x42});
    const std::string laterMapped = bytes({0x00, 0x01, 0x00, 0x08, 0x00, 0x01, 0x00, 0x01, 10, 0, 0, 1});
    const std::string unknown = bytes({0x80, 0x22, 0x00, 0x03, 'a', 'b', 'c', 0x00});  // padded to 4 bytes
    const std::string ipv6 = bytes({0x00, 0x01, 0x00, 0x14, 0x00, 0x02, 0x0D, 0x96}) + std::string(16, '\x01');
    struct Case {
        const char *name;
        std::string response;
        std::optional<StunBinding::Address> expected;
    };
    const Case cases[] = {
        {"MappedAlone", success(kMapped), kMappedAddress},
        {"XorWinsOverMapped", success(kMapped + xorOf), kSeen},
        {"FirstOfTwoXor", success(xorOf + laterXor), kSeen},
        {"FirstOfTwoMapped", success(kMapped + laterMapped), kMappedAddress},
        {"AfterAPaddedUnknownAttribute", success(unknown + kMapped), kMappedAddress},
        {"OnlyAnIPv6Address", success(ipv6), std::nullopt},
        {"NoAttribute", success(""), std::nullopt},
        {"LengthPastTheMessage", success(kMapped, 24), std::nullopt},
        {"AttributePastTheLength", success(kMapped, 8), std::nullopt},
        {"AnErrorResponse", "\x01\x11" + success(kMapped).substr(2), std::nullopt},
        {"NoMagicCookie", success(kMapped).replace(4, 4, std::string(4, '\0')), std::nullopt},
        {"ShorterThanAHeader", success(kMapped).substr(0, 19), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(StunBinding::mappedAddress(c.response, kId), c.expected);
    }
}

}  // namespace
}  // namespace tolvan::protocol

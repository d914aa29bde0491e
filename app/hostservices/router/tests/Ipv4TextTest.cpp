#include "hostservices/router/Ipv4Text.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices::router {
namespace {

struct TextCase {
    const char *text;
    bool octets;     // ipv4Octets accepts it
    bool dotted;     // isDottedQuadIPv4 accepts it
};

class AddressText : public testing::TestWithParam<TextCase> {};

TEST_P(AddressText, IsReadByEachRule) {
    const auto &c = GetParam();
    EXPECT_EQ(ipv4Octets(QString::fromUtf8(c.text)).has_value(), c.octets) << c.text;
    EXPECT_EQ(isDottedQuadIPv4(QString::fromUtf8(c.text)), c.dotted) << c.text;
}

INSTANTIATE_TEST_SUITE_P(Texts, AddressText,
                         testing::Values(TextCase{"10.0.0.1", true, true}, TextCase{"0.0.0.0", true, true},
                                         TextCase{"255.255.255.255", true, true}, TextCase{"10.0.0", false, false},
                                         TextCase{"10.0.0.1.5", false, false}, TextCase{"10..0.1", false, false},
                                         TextCase{"10.0.0.256", false, false}, TextCase{"10.0.0.x", false, false},
                                         TextCase{"256.1.1.1", false, false}, TextCase{"", false, false},
                                         TextCase{"+7.0.0.1", true, false}, TextCase{"-0.0.0.1", true, false},
                                         TextCase{"-1.0.0.1", false, false}, TextCase{" 7.0.0.1", false, false},
                                         // Leading zeros: "010" reads as octal 8 elsewhere.
                                         TextCase{"010.0.0.1", true, false}, TextCase{"10.0.0.00", true, false},
                                         TextCase{"::1", false, false}));

TEST(AddressText, OctetsAreTheNumbers) {
    const auto octets = ipv4Octets(QStringLiteral("192.168.1.20"));
    ASSERT_TRUE(octets.has_value());
    EXPECT_EQ(*octets, (std::array<std::uint8_t, 4>{192, 168, 1, 20}));
}

}  // namespace
}  // namespace tolvan::hostservices::router

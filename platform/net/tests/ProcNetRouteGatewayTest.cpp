/*
 * Feeds route tables to the parser as text, so no case depends on the machine's own routes; only
 * the last test goes through a file.
 */
#include "net/ProcNetRouteGateway.h"

#include <QTemporaryFile>

#include <gtest/gtest.h>

namespace tolvan::net {
namespace {

// The parser drops the first line unread, so without this heading each case would lose its first
// row.
constexpr char kHeader[] = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct RouteCase {
    const char *name;
    const char *rows;
    const char *gateway;  // empty: none
};
class RouteTable : public testing::TestWithParam<RouteCase> {};

TEST_P(RouteTable, FindsTheDefaultGateway) {
    const auto found = ProcNetRouteGateway::parse(QByteArray(kHeader) + GetParam().rows);
    if (*GetParam().gateway == '\0') {
        EXPECT_FALSE(found.has_value());
    } else {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->toString().toStdString(), GetParam().gateway);
    }
}

// In LowestMetricWins the better route (100 against 600) comes second, so taking the first row
// would fail. DefaultRouteDown has flags 0002, a gateway without the up bit 1. GarbledRow has four
// fields and is dropped by the count, before its bad digit is parsed.
INSTANTIATE_TEST_SUITE_P(
    Rows, RouteTable,
    testing::Values(
        RouteCase{"DefaultRoute",
                  "eth0\t00000000\t010200C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
                  "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n",
                  "192.0.2.1"},
        RouteCase{"LowestMetricWins",
                  "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
                  "eth0\t00000000\t01004D0A\t0003\t0\t0\t100\t00000000\t0\t0\t0\n",
                  "10.77.0.1"},
        RouteCase{"OnlyLinkRoutes", "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", ""},
        RouteCase{"DefaultRouteDown", "eth0\t00000000\t010200C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", ""},
        RouteCase{"NoRoutes", "", ""},
        RouteCase{"GarbledRow", "eth0\t0000000G\t010200C0\t0003\n", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ProcNetRouteGateway, ReadsTheGivenFile) {
    QTemporaryFile file;
    ASSERT_TRUE(file.open());
    file.write(QByteArray(kHeader) + "eth0\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n");
    // Closing flushes the text, which defaultGateway reads through its own handle.
    file.close();
    EXPECT_EQ(ProcNetRouteGateway(file.fileName()).defaultGateway(), QHostAddress("192.168.0.1"));
    EXPECT_FALSE(ProcNetRouteGateway(file.fileName() + ".missing").defaultGateway().has_value());
}

}  // namespace
}  // namespace tolvan::net

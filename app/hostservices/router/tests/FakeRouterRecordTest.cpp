// The fake router's record of a long run: what repeats is written once, and the file ends at
// its limit.
#include "hostservices/router/testing/FakeRouterRecord.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <nlohmann/json.hpp>

#include <vector>

namespace tolvan::hostservices::router {
namespace {

using Port = FakeRouter::Datagram::Port;

// The file ends in a newline, so the split leaves an empty last piece, which is skipped. A line
// that is not JSON throws and fails the test.
std::vector<nlohmann::json> lines(const QString &path) {
    QFile file(path);
    EXPECT_TRUE(file.open(QIODevice::ReadOnly));
    std::vector<nlohmann::json> out;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (!line.isEmpty()) out.push_back(nlohmann::json::parse(line.toStdString()));
    return out;
}

// The action goes into both the header and the body, so two actions never make the same request.
http::CapturedRequest soap(const QByteArray &action) {
    return {"POST", "/ctl/IPConn", {{"SOAPAction", "\"urn:x#" + action + "\""}}, "<" + action + "/>", {}};
}

// Twelve calls must leave six lines: one search, two mapping checks, the deletion, the search from
// the other address and the gateway datagram.
TEST(FakeRouterRecord, WritesWhatRepeatsOnce) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("router.jsonl"));
    {
        FakeRouterRecord record(path);
        ASSERT_TRUE(record.isOpen());
        // Three searches, each from a new port of the host, and three passes that check two
        // mappings; then a mapping deleted, and a search from another address.
        for (quint16 port : {40001, 40002, 40003}) {
            record.datagram({Port::ssdp, QHostAddress(QStringLiteral("127.0.0.1")), port, "M-SEARCH"});
            record.request(soap("GetSpecificPortMappingEntry 20001"));
            record.request(soap("GetSpecificPortMappingEntry 20002"));
        }
        record.request(soap("DeletePortMapping 20001"));
        record.datagram({Port::ssdp, QHostAddress(QStringLiteral("127.0.0.7")), 40001, "M-SEARCH"});
        // Same sender and bytes as the first search, but the other port kind, so it counts as new.
        record.datagram({Port::gateway, QHostAddress(QStringLiteral("127.0.0.1")), 40001, "M-SEARCH"});
    }
    const auto written = lines(path);
    ASSERT_EQ(written.size(), 6u);
    // The line keeps the port of the first sender, 40001; the later two left no trace.
    EXPECT_EQ(written[0], (nlohmann::json{{"kind", "ssdp"}, {"from", "127.0.0.1:40001"},
                                         {"base64", QByteArray("M-SEARCH").toBase64().toStdString()}}));
    EXPECT_EQ(written[1]["kind"], "http");
    EXPECT_EQ(written[1]["method"], "POST");
    EXPECT_EQ(written[1]["target"], "/ctl/IPConn");
    EXPECT_EQ(written[1]["headers"].dump(), R"([["SOAPAction","\"urn:x#GetSpecificPortMappingEntry 20001\""]])");
    EXPECT_EQ(QByteArray::fromBase64(QByteArray::fromStdString(written[3]["base64"])), "<DeletePortMapping 20001/>");
    EXPECT_EQ(written[4]["from"], "127.0.0.7:40001");
    EXPECT_EQ(written[5]["kind"], "gateway");
}

TEST(FakeRouterRecord, EndsAtItsLimitAlsoWhenOpenedAgain) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("router.jsonl"));
    // Each request below takes 159 bytes with its newline, so six fit and the seventh brings the
    // 30-byte limit line instead: 6 × 159 + 30 = 984.
    constexpr std::int64_t kLimit = 1000;
    {
        FakeRouterRecord record(path, kLimit);
        for (int i = 0; i < 100; ++i) record.request(soap("AddPortMapping " + QByteArray::number(20000 + i)));
    }
    auto written = lines(path);
    // At least one request before the limit line.
    ASSERT_GE(written.size(), 2u);
    EXPECT_EQ(written.back(), (nlohmann::json{{"kind", "limit"}, {"bytes", kLimit}}));
    EXPECT_LE(QFile(path).size(), kLimit);
    const auto size = QFile(path).size();

    FakeRouterRecord again(path, kLimit);
    // A request not seen before, so only the limit, not the check for repeats, can keep the size
    // unchanged.
    again.request(soap("DeletePortMapping 20000"));
    EXPECT_EQ(QFile(path).size(), size);
}

}  // namespace
}  // namespace tolvan::hostservices::router

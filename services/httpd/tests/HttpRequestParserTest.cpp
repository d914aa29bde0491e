#include "httpd/HttpRequestParser.h"

#include <gtest/gtest.h>

namespace tolvan::httpd {
namespace {

struct RefusalCase {
    const char *name;
    std::string bytes;
    int status;
};
void PrintTo(const RefusalCase &c, std::ostream *os) { *os << c.name; }
class HttpRequestRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(HttpRequestRefusal, IsAnsweredWithItsStatus) {
    const auto result = HttpRequestParser({.maxHeadBytes = 256, .maxBodyBytes = 8}).parse(GetParam().bytes);
    ASSERT_TRUE(result.failure);
    EXPECT_EQ(result.failure->status, GetParam().status);
    EXPECT_FALSE(result.request);
}

INSTANTIATE_TEST_SUITE_P(Malformed, HttpRequestRefusal, testing::Values(
    RefusalCase{"AbsoluteTarget", "GET http://x/ HTTP/1.1\r\n\r\n", 400},
    RefusalCase{"BlankInTarget", "GET /a b HTTP/1.1\r\n\r\n", 400},
    RefusalCase{"NonAsciiTarget", "GET /\xc3\xa9 HTTP/1.1\r\n\r\n", 400},
    RefusalCase{"OldVersion", "GET / HTTP/2.0\r\n\r\n", 505},
    RefusalCase{"FoldedHeader", "GET / HTTP/1.1\r\nA: b\r\n c\r\n\r\n", 400},
    RefusalCase{"HeaderWithoutColon", "GET / HTTP/1.1\r\nAb\r\n\r\n", 400},
    RefusalCase{"TwoContentLengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx", 400},
    RefusalCase{"SignedContentLength", "POST / HTTP/1.1\r\nContent-Length: +1\r\n\r\nx", 400},
    RefusalCase{"Chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
    RefusalCase{"ChunkedAndLength", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501},
    RefusalCase{"ContentLengthList", "POST / HTTP/1.1\r\nContent-Length: 1, 1\r\n\r\nx", 400},
    RefusalCase{"BlankBeforeColon", "POST / HTTP/1.1\r\nContent-Length : 1\r\n\r\nx", 400},
    RefusalCase{"BareLineFeedInValue", "GET / HTTP/1.1\r\nA: b\nX-Injected: c\r\n\r\n", 400},
    RefusalCase{"NulInValue", std::string("GET / HTTP/1.1\r\nA: b\0c\r\n\r\n", 27), 400},
    RefusalCase{"BareLineFeedRequestLine", "GET / HTTP/1.1\nA: b\r\n\r\n", 400},
    RefusalCase{"BodyOverLimit", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\n", 413},
    RefusalCase{"HeadOverLimit", "GET / HTTP/1.1\r\nX: " + std::string(300, 'a'), 431}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(HttpRequestParser, KeepsTheRawTargetAndWaitsForTheWholeBody) {
    const std::string bytes =
        "POST /tolvan-remote/a%2Fb;x=1?q=%41 HTTP/1.1\r\nContent-Length: 4\r\nX-Token:  v \r\n\r\nbody";
    const HttpRequestParser parser;
    EXPECT_FALSE(parser.parse(bytes.substr(0, bytes.size() - 1)).request);

    const auto result = parser.parse(bytes + "GET / HTTP/1.1\r\n");
    ASSERT_TRUE(result.request);
    EXPECT_EQ(result.consumed, bytes.size());
    EXPECT_EQ(result.request->path, "/tolvan-remote/a%2Fb;x=1");
    EXPECT_EQ(result.request->query, "q=%41");
    EXPECT_EQ(result.request->header("x-token"), "v");
    EXPECT_EQ(result.request->body, "body");
    EXPECT_TRUE(result.request->keepAlive);
}

TEST(HttpRequestParser, SplitsPathSegmentsKeepingEmptyOnes) {
    HttpRequest request;
    request.path = "/a//b/";
    const std::vector<std::string_view> expected{"a", "", "b", ""};
    EXPECT_EQ(request.pathSegments(), expected);
}

}  // namespace
}  // namespace tolvan::httpd

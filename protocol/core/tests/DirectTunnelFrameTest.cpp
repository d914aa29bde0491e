#include "core/DirectTunnelFrame.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvan::protocol {
namespace {

const Uuid kStream = *Uuid::parse("E621E1F8-C36C-495A-93FC-0C247A3E6E5F");

std::string hex(std::string_view bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (const auto c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
    return out;
}

std::string frameBytes(std::string_view hexHeader, std::string_view payload = {}) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hexHeader.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hexHeader.substr(i, 2)), nullptr, 16));
    }
    return out + std::string(payload);
}

TEST(DirectTunnelFrameTest, FramesHaveTheirExactBytes) {
    struct Case {
        std::string encoded;
        std::string golden;
    };
    const Case cases[] = {
        {DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080),
         "0101e621e1f8c36c495a93fc0c247a3e6e5f1f90"},
        {DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0, "GET"),
         "0102e621e1f8c36c495a93fc0c247a3e6e5f0000474554"},
        {DirectTunnelFrame::encode(DirectTunnelFrameKind::close, kStream, 0),
         "0103e621e1f8c36c495a93fc0c247a3e6e5f0000"},
        {*DirectTunnelFrame::encodeMessage(kStream, "screen.received", "{}"),
         "0104e621e1f8c36c495a93fc0c247a3e6e5f000f73637265656e2e72656365697665647b7d"},
        {DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 57881),
         "0101e621e1f8c36c495a93fc0c247a3e6e5fe219"},
    };
    for (const auto &c : cases) EXPECT_EQ(hex(c.encoded), c.golden);
}

TEST(DirectTunnelFrameTest, ReadsWhatWasWritten) {
    const auto frame = DirectTunnelFrame::read(DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 7880));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->kind, DirectTunnelFrameKind::open);
    EXPECT_EQ(frame->streamID, kStream);
    EXPECT_EQ(frame->value, 7880);
    EXPECT_TRUE(frame->payload.empty());

    const auto empty = DirectTunnelFrame::read(DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0));
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->kind, DirectTunnelFrameKind::data);
    EXPECT_TRUE(empty->payload.empty());
}

TEST(DirectTunnelFrameTest, MalformedFramesAreDropped) {
    const std::string open = DirectTunnelFrame::encode(DirectTunnelFrameKind::open, kStream, 8080);
    const struct {
        const char *what;
        std::string bytes;
    } cases[] = {
        {"19 bytes", open.substr(0, 19)},
        {"empty", ""},
        {"version 2", frameBytes("0201e621e1f8c36c495a93fc0c247a3e6e5f1f90")},
        {"version 0", frameBytes("0001e621e1f8c36c495a93fc0c247a3e6e5f1f90")},
        {"kind 0", frameBytes("0100e621e1f8c36c495a93fc0c247a3e6e5f1f90")},
        {"kind 5", frameBytes("0105e621e1f8c36c495a93fc0c247a3e6e5f1f90")},
    };
    for (const auto &c : cases) EXPECT_FALSE(DirectTunnelFrame::read(c.bytes)) << c.what;
}

TEST(DirectTunnelFrameTest, MessagesCarryTheirLabelAndData) {
    struct Case {
        const char *what;
        std::string bytes;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const Case cases[] = {
        {"label and data", *DirectTunnelFrame::encodeMessage(kStream, "display.state", "{\"a\":1}"),
         std::pair{std::string("display.state"), std::string("{\"a\":1}")}},
        {"empty label", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0000", "rest"),
         std::pair{std::string(), std::string("rest")}},
        {"label without data", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0003", "abc"),
         std::pair{std::string("abc"), std::string()}},
        {"label longer than the frame", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0005", "abc"), std::nullopt},
        {"label one byte longer than the payload", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0004", "abc"),
         std::nullopt},
        {"label not UTF-8", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0002", "\xc3\x28" "data"), std::nullopt},
        {"label ends inside a character", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0001", "\xc3\xa9"),
         std::nullopt},
        {"multibyte label", frameBytes("0104e621e1f8c36c495a93fc0c247a3e6e5f0002", "\xc3\xa9x"),
         std::pair{std::string("\xc3\xa9"), std::string("x")}},
    };
    for (const auto &c : cases) {
        const auto frame = DirectTunnelFrame::read(c.bytes);
        ASSERT_TRUE(frame) << c.what;
        const auto message = frame->message();
        if (!c.expected) {
            EXPECT_FALSE(message) << c.what;
            continue;
        }
        ASSERT_TRUE(message) << c.what;
        EXPECT_EQ(message->label, c.expected->first) << c.what;
        EXPECT_EQ(message->data, c.expected->second) << c.what;
    }
}

// One frame is one data-channel message, which carries at most 65,536 bytes: a label of up to
// 65,535 bytes fits only with what the rest of the frame leaves.
TEST(DirectTunnelFrameTest, FramesAreAtMostOneChannelMessage) {
    const std::size_t room = DirectTunnelFrame::kMaxFrameBytes - DirectTunnelFrame::kHeaderBytes;
    const auto longest = DirectTunnelFrame::encodeMessage(kStream, std::string(room - 1, 'a'), "x");
    ASSERT_TRUE(longest);
    EXPECT_EQ(longest->size(), 65'536u);
    EXPECT_EQ(static_cast<unsigned char>((*longest)[18]), (room - 1) >> 8);
    EXPECT_EQ(static_cast<unsigned char>((*longest)[19]), (room - 1) & 0xff);
    EXPECT_TRUE(DirectTunnelFrame::read(*longest));
    EXPECT_FALSE(DirectTunnelFrame::encodeMessage(kStream, std::string(room - 1, 'a'), "xy"));
    EXPECT_FALSE(DirectTunnelFrame::encodeMessage(kStream, std::string(65'535, 'a'), ""));
    EXPECT_FALSE(DirectTunnelFrame::encodeMessage(kStream, std::string(65'536, 'a'), ""));

    const std::string tooLong = DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0, std::string(room + 1, 'd'));
    EXPECT_FALSE(DirectTunnelFrame::read(tooLong));
    EXPECT_TRUE(DirectTunnelFrame::read(std::string_view(tooLong).substr(0, tooLong.size() - 1)));
}

TEST(DirectTunnelFrameTest, Utf8Validation) {
    const struct {
        std::string text;
        bool valid;
    } cases[] = {
        {"plain", true},           {"\xe2\x82\xac", true},   {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},       {"\xed\xa0\x80", false},  {"\xf4\x90\x80\x80", false},
        {"\x80", false},           {"\xe2\x82", false},      {"\xff", false},
    };
    for (const auto &c : cases) EXPECT_EQ(isValidUtf8(c.text), c.valid) << hex(c.text);
}

}  // namespace
}  // namespace tolvan::protocol

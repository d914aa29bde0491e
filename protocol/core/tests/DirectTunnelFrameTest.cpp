#include "core/DirectTunnelFrame.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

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
        {"kind 6", frameBytes("0106e621e1f8c36c495a93fc0c247a3e6e5f1f90")},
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

// A message frame longer than one channel message travels as parts: the pieces of the whole
// frame, each a part frame of the message's stream whose value counts the parts still to come.
TEST(DirectTunnelFrameTest, ALongMessageTravelsInPartsOfTheWholeFrame) {
    EXPECT_EQ(DirectTunnelFrame::messageFrames(kStream, "screen.received", "{}"),
              std::vector{*DirectTunnelFrame::encodeMessage(kStream, "screen.received", "{}")});

    const std::string data(150'000, 'd');
    const auto parts = DirectTunnelFrame::messageFrames(kStream, "clipboard.command", data);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(hex(parts[0].substr(0, 20)), "0105e621e1f8c36c495a93fc0c247a3e6e5f0002");
    EXPECT_EQ(hex(parts[2].substr(0, 20)), "0105e621e1f8c36c495a93fc0c247a3e6e5f0000");
    std::string whole;
    for (const auto &part : parts) {
        EXPECT_LE(part.size(), DirectTunnelFrame::kMaxFrameBytes);
        whole += part.substr(DirectTunnelFrame::kHeaderBytes);
    }
    EXPECT_EQ(hex(whole.substr(0, 20)), "0104e621e1f8c36c495a93fc0c247a3e6e5f0011");
    EXPECT_EQ(whole.substr(20), "clipboard.command" + data);

    // The longest message, and one byte more; a label longer than a label may be.
    const std::size_t longest = DirectTunnelFrame::kMaxMessageBytes - DirectTunnelFrame::kHeaderBytes - 1;
    EXPECT_EQ(DirectTunnelFrame::messageFrames(kStream, "l", std::string(longest, 'd')).size(),
              DirectTunnelFrame::kMaxParts);
    EXPECT_TRUE(DirectTunnelFrame::messageFrames(kStream, "l", std::string(longest + 1, 'd')).empty());
    EXPECT_TRUE(DirectTunnelFrame::messageFrames(kStream, std::string(65'536, 'l'), "").empty());
}

TEST(DirectTunnelFrameTest, PartsMakeTheirMessageAgainOnlyInOrder) {
    using Outcome = DirectTunnelMessageParts::Outcome;
    const auto framesOf = [](const std::vector<std::string> &bytes) {
        std::vector<DirectTunnelFrame> frames;
        for (const auto &b : bytes) frames.push_back(*DirectTunnelFrame::read(b));
        return frames;
    };
    const Uuid other = *Uuid::parse("0F8E2A10-6C1B-4E55-9D2B-7C4A1E3F5B60");
    const std::string data(100'000, 'd');
    const auto first = framesOf(DirectTunnelFrame::messageFrames(kStream, "first", data));
    const auto second = framesOf(DirectTunnelFrame::messageFrames(other, "second", data));
    ASSERT_EQ(first.size(), 2u);
    const auto part = [](const Uuid &id, std::uint16_t left, const std::string &payload) {
        return *DirectTunnelFrame::read(
            DirectTunnelFrame::encode(DirectTunnelFrameKind::messagePart, id, left, payload));
    };
    const auto dataFrame = DirectTunnelFrame::encode(DirectTunnelFrameKind::data, kStream, 0, "bytes");
    struct Case {
        const char *what;
        std::vector<DirectTunnelFrame> parts;
        std::vector<Outcome> outcomes;
        std::optional<std::string> label = std::nullopt;  // of the message the last part completes
    };
    const Case cases[] = {
        {"in order", first, {Outcome::waiting, Outcome::whole}, "first"},
        {"another message's part in between",
         {first[0], second[0], second[1]},
         {Outcome::waiting, Outcome::waiting, Outcome::whole},
         "second"},
        {"the last part twice", {first[0], first[1], first[1]}, {Outcome::waiting, Outcome::whole, Outcome::waiting}},
        {"the first part twice",
         {first[0], first[0], first[1]},
         {Outcome::waiting, Outcome::waiting, Outcome::waiting}},
        {"a last part alone", {first[1]}, {Outcome::waiting}},
        {"a frame that is no message", {part(kStream, 0, dataFrame)}, {Outcome::waiting}},
        {"a message of another stream",
         {part(other, 0, *DirectTunnelFrame::encodeMessage(kStream, "x", ""))},
         {Outcome::waiting}},
        {"more parts announced than a message has",
         {part(kStream, static_cast<std::uint16_t>(DirectTunnelFrame::kMaxParts), "p")},
         {Outcome::tooLong}},
    };
    for (const auto &c : cases) {
        DirectTunnelMessageParts parts;
        std::vector<Outcome> outcomes;
        for (const auto &p : c.parts) outcomes.push_back(parts.add(p));
        EXPECT_EQ(outcomes, c.outcomes) << c.what;
        if (!c.label) continue;
        const auto message = parts.whole().message();
        ASSERT_TRUE(message) << c.what;
        EXPECT_EQ(message->label, *c.label) << c.what;
        EXPECT_EQ(message->data, data) << c.what;
    }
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

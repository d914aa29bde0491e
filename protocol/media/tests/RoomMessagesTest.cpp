// The room protocol's messages: every kind reads back what was written, and the readers refuse
// what the limits and field rules forbid, since the server reads whatever a participant sends.
#include "media/RoomClientMessage.h"
#include "media/RoomLimits.h"
#include "media/RoomServerMessage.h"
#include "media/RoomVideoFrame.h"

#include <gtest/gtest.h>

namespace tolvan::protocol {
namespace {

using C = RoomClientMessage;
using S = RoomServerMessage;

// Shared by the round trips and the codec test. The values are positional: sid, name, source,
// width, height, maxFps, codec.
const RoomTrackInfo kTrack{"TR_a1", "screen-1", RoomTrackSource::screenShare, 1920, 1080, 15, "h264"};

// Equality is the structs' own defaulted comparison, so a member that the writer or the reader
// forgets shows up here as long as its value differs from the default. A new kind of message needs
// its own entry in these lists.
TEST(RoomMessages, EveryKindReadsBackWhatWasWritten) {
    // The length is given because the text starts with a zero byte, which would otherwise end it
    // at once. The zero, the 0xff, the quotes and the newline show that a payload survives JSON
    // whatever its bytes are.
    const std::string binary("\x00\xff{\"x\":1}\n", 10);
    for (const C &message : std::vector<C>{
             {C::Join{1, "a.b.c", std::nullopt}},
             {C::Join{1, "a.b.c", "RS_0123456789abcdef"}},
             {C::PublishTrack{"c1", "screen-69", RoomTrackSource::screenShare, 1920, 1080, 15, "h264"}},
             {C::PublishTrack{"c1", "screen-69", RoomTrackSource::screenShare, 1920, 1080, 15, "av1"}},
             {C::UnpublishTrack{"TR_a1"}},
             {C::SendData{"screen.received", false, {"host-1", "client-2"}, binary}},
             {C::SendData{"", true, {}, ""}},
             {C::RequestKeyframe{"TR_a1"}},
             {C::Leave{}}}) {
        EXPECT_EQ(C::read(message.write()), message) << message.write();
    }
    for (const S &message : std::vector<S>{
             {S::Joined{"session-1",
                        {"PA_1", "host-1", {}},
                        {true, true, true},
                        {{"PA_2", "client-2", {kTrack}}},
                        "RS_1",
                        true}},
             {S::Refused{RoomRefusal::unauthorized}},
             {S::ParticipantJoined{{"PA_2", "client-2", {}}}},
             {S::ParticipantLeft{"PA_2", "client-2"}},
             {S::TrackPublished{"c1", kTrack}},
             {S::PublishRefused{"c1", RoomRefusal::notPermitted}},
             {S::TrackAdded{"PA_2", kTrack}},
             {S::TrackRemoved{"PA_2", "TR_a1"}},
             {S::KeyframeRequested{"TR_a1"}},
             {S::Data{"client-2", "PA_2", "control.reliable", true, binary}},
             {S::Leave{RoomLeaveReason::replaced}}}) {
        EXPECT_EQ(S::read(message.write()), message) << message.write();
    }
}

// The two limits have to agree: base64url turns 3 bytes into 4 characters, so the text limit must
// leave room for the largest payload grown by a third, plus the other members.
TEST(RoomMessages, DataPayloadsUpToTheLimitPass) {
    const std::string largest(RoomLimits::maxDataBytes, '\x7f');
    const C message{C::SendData{"clipboard.command", true, {}, largest}};
    const std::string text = message.write();
    EXPECT_LE(text.size(), RoomLimits::maxTextMessageBytes);
    EXPECT_EQ(std::get<C::SendData>(C::read(text).body).payload.size(), largest.size());
}

TEST(RoomMessages, ATrackWithoutACodecIsTheFirstVersionsVp8) {
    // Publishers of the first version name no codec; their frames are VP8.
    const auto publish = C::read(R"({"type":"publishTrack","cid":"c1","name":"","source":"camera","width":1,"height":1,"maxFps":1})");
    EXPECT_EQ(std::get<C::PublishTrack>(publish.body).codec, "vp8");
    // The server's announcement follows the same rule as the publisher's request. The track is
    // written with its codec first and loses the member afterwards, so its absence is the sole
    // difference. The result is "vp8" although the struct's own default is "h264": the reader
    // decides this, not the initializer.
    Json track = kTrack.toJson();
    EXPECT_EQ(track["codec"], "h264");
    track.erase("codec");
    EXPECT_EQ(RoomTrackInfo::fromJson(track, {}).codec, "vp8");
}

// The name labels the test and its output; the text is the raw message handed to the reader.
struct RefusedCase {
    const char *name;
    std::string text;
};
// GoogleTest finds this by its name and the argument's type, and prints the case's name where it
// would otherwise dump the object, including texts as long as the message limit.
void PrintTo(const RefusedCase &c, std::ostream *os) { *os << c.name; }
class RoomClientMessageRefusal : public testing::TestWithParam<RefusedCase> {};

TEST_P(RoomClientMessageRefusal, IsADecodingError) {
    EXPECT_THROW(C::read(GetParam().text), DecodingError);
}

// Completes a data message whose type, topic and reliable are valid, so that the members passed in
// are what gets it refused.
std::string dataWith(const std::string &members) {
    return R"({"type":"data","topic":"t","reliable":true,)" + members + "}";
}

// The oversized payload is valid base64url, with a length divisible by 4, so its size is what
// breaks the rule: for a limit of 10 bytes the formula gives 13 / 3 * 4 + 4 = 20 characters, which
// decode to 15 bytes. "a+b=" uses characters of plain base64, where the URL form has "-" and "_".
// The last argument turns the names into test names, so they must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Rules, RoomClientMessageRefusal, testing::Values(
    RefusedCase{"NotJson", "{type"},
    RefusedCase{"NotAnObject", "[1]"},
    RefusedCase{"UnknownType", R"({"type":"shout"})"},
    RefusedCase{"JoinWithoutToken", R"({"type":"join","version":1})"},
    RefusedCase{"JoinWithEmptyToken", R"({"type":"join","version":1,"token":""})"},
    RefusedCase{"JoinWithHugeToken", R"({"type":"join","version":1,"token":")" + std::string(9000, 'a') + "\"}"},
    RefusedCase{"ResumeKeyNotAnId", R"({"type":"join","version":1,"token":"t","resume":"a b"})"},
    RefusedCase{"CidWithSlash", R"({"type":"publishTrack","cid":"c/1","name":"","source":"camera","width":1,"height":1,"maxFps":1})"},
    RefusedCase{"UnknownSource", R"({"type":"publishTrack","cid":"c1","name":"","source":"window","width":1,"height":1,"maxFps":1})"},
    RefusedCase{"WidthTooLarge", R"({"type":"publishTrack","cid":"c1","name":"","source":"camera","width":16385,"height":1,"maxFps":1})"},
    RefusedCase{"NegativeHeight", R"({"type":"publishTrack","cid":"c1","name":"","source":"camera","width":1,"height":-1,"maxFps":1})"},
    RefusedCase{"CodecNotAnId", R"({"type":"publishTrack","cid":"c1","name":"","source":"camera","width":1,"height":1,"maxFps":1,"codec":"h 264"})"},
    RefusedCase{"PayloadNotBase64Url", dataWith(R"("destinations":[],"payload":"a+b=")")},
    RefusedCase{"PayloadTooLarge", dataWith(R"("destinations":[],"payload":")" +
                                            std::string((RoomLimits::maxDataBytes + 3) / 3 * 4 + 4, 'A') + "\"")},
    RefusedCase{"DestinationEmpty", dataWith(R"("destinations":[""],"payload":"")")},
    RefusedCase{"DestinationNotAString", dataWith(R"("destinations":[7],"payload":"")")},
    RefusedCase{"TopicTooLong", R"({"type":"data","topic":")" + std::string(257, 't') +
                                R"(","reliable":true,"destinations":[],"payload":""})"},
    RefusedCase{"MessageTooLarge", R"({"type":"leave","pad":")" + std::string(RoomLimits::maxTextMessageBytes, ' ') + "\"}"},
    RefusedCase{"InvalidUtf8", "{\"type\":\"data\",\"topic\":\"\xff\",\"reliable\":true,\"destinations\":[],\"payload\":\"\"}"}),
    [](const auto &info) { return std::string(info.param.name); });

// The negative time shows that the sign survives the trip through unsigned bytes. The payload is
// found at 15 fixed bytes + 5 of the sid = 20, although the header was built with an offset of 0,
// which is not written.
TEST(RoomVideoFrame, ReadsWhatItWroteAndFindsThePayload) {
    const RoomVideoFrame header{"TR_a1", true, 1920, 1080, -5, 0};
    const std::string message = header.writeHeader() + "VP8!";
    const RoomVideoFrame read = RoomVideoFrame::read(message);
    EXPECT_EQ(read.sid, "TR_a1");
    EXPECT_TRUE(read.keyframe);
    EXPECT_EQ(read.width, 1920);
    EXPECT_EQ(read.height, 1080);
    EXPECT_EQ(read.timestampNs, -5);
    EXPECT_EQ(message.substr(read.payloadOffset), "VP8!");
}

TEST(RoomVideoFrame, RefusesBrokenHeaders) {
    const std::string good = RoomVideoFrame{"TR_a1", false, 640, 480, 1, 0}.writeHeader() + "x";
    // Changes one byte of a fresh copy, so each case differs from the valid message in that byte
    // alone.
    const auto with = [&](std::size_t at, char value) {
        std::string copy = good;
        copy[at] = value;
        return copy;
    };
    // In order: nothing at all, one byte short of the fixed part, and no frame after the sid. Then
    // another kind, an unknown flag beside the keyframe bit, a width of 0x7f80 = 32640, a sid said
    // to be 40 bytes long in a message of 21, a space inside the sid, and an empty sid. Last come
    // a width and a height of 0.
    for (const std::string &bad : {std::string(), good.substr(0, 14), good.substr(0, good.size() - 1),
                                   with(0, 2), with(1, 3), with(2, 0x7f), with(14, 40), with(16, ' '), with(14, 0),
                                   RoomVideoFrame{"TR_a1", false, 0, 480, 1, 0}.writeHeader() + "x",
                                   RoomVideoFrame{"TR_a1", false, 640, 0, 1, 0}.writeHeader() + "x"}) {
        EXPECT_THROW(RoomVideoFrame::read(bad), DecodingError);
    }
    // The header stays valid and the added bytes alone exceed the limit, so the size check is what
    // refuses this one.
    EXPECT_THROW(RoomVideoFrame::read(good + std::string(RoomLimits::maxBinaryMessageBytes, '\0')), DecodingError);
}

}  // namespace
}  // namespace tolvan::protocol

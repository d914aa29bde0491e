#include "webrtc/SessionDescriptionLines.h"

#include <gtest/gtest.h>

namespace tolvan::webrtc {
namespace {

const std::string kTwoMedia =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE video0 application1\r\n"
    "a=mid:session-level-is-not-a-media-line\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=recvonly\r\n"
    "a=mid:video0\r\n"
    "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
    "a=mid:application1\r\n";

struct MidCase {
    const char *name;
    std::string sdp;
    int line;
    std::optional<std::string> mid;
};

TEST(SessionDescriptionLines, MidOfEachMediaLine) {
    const MidCase cases[] = {
        {"first media line", kTwoMedia, 0, "video0"},
        {"second media line", kTwoMedia, 1, "application1"},
        {"beyond the last line", kTwoMedia, 2, std::nullopt},
        {"negative index", kTwoMedia, -1, std::nullopt},
        {"line without mid takes none from the next", "v=0\nm=video 9 X 96\na=sendrecv\nm=audio 9 X 0\na=mid:a\n", 0,
         std::nullopt},
        {"bare newlines", "v=0\nm=video 9 X 96\na=mid:v\n", 0, "v"},
        {"last line without newline", "v=0\r\nm=video 9 X 96\r\na=mid:v", 0, "v"},
        {"no media at all", "v=0\r\na=mid:x\r\n", 0, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mediaStreamIdOfLine(c.sdp, c.line), c.mid) << c.name;
    }
}

TEST(SessionDescriptionLines, StreamNameOfEachMediaLine) {
    const MidCase cases[] = {
        {"msid line", "v=0\r\nm=video 9 X 96\r\na=msid:screen track0\r\n", 0, "screen"},
        {"ssrc line", "v=0\r\nm=video 9 X 96\r\na=ssrc:42 msid:screen t0\r\na=ssrc:42 cname:x\r\n", 0, "screen"},
        {"ssrc line without msid", "v=0\r\nm=video 9 X 96\r\na=ssrc:42 cname:x\r\n", 0, std::nullopt},
        {"msid of another line", "v=0\r\nm=video 9 X 96\r\nm=video 9 X 96\r\na=msid:s t\r\n", 0, std::nullopt},
        {"empty msid", "v=0\r\nm=video 9 X 96\r\na=msid: t\r\n", 0, std::nullopt},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(mediaStreamNameOfLine(c.sdp, c.line), c.mid) << c.name;
    }
}

TEST(SessionDescriptionLines, FirstVideoLineItsSenderSends) {
    const struct {
        const char *name;
        std::string sdp;
        std::optional<int> line;
    } cases[] = {
        {"received only", kTwoMedia, std::nullopt},
        {"sent only", "v=0\r\nm=video 9 X 96\r\na=sendonly\r\nm=application 9 X w\r\n", 0},
        {"no direction: both ways", "v=0\r\nm=application 9 X w\r\nm=video 9 X 96\r\na=mid:v\r\n", 1},
        {"inactive, then sent", "v=0\nm=video 9 X 96\na=inactive\nm=video 9 X 96\na=sendrecv\n", 1},
        {"audio only", "v=0\r\nm=audio 9 X 0\r\na=sendonly\r\n", std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(firstSentVideoLine(c.sdp), c.line) << c.name;
}

TEST(SessionDescriptionLines, CountsMediaLines) {
    EXPECT_EQ(mediaLineCount(kTwoMedia), 2);
    EXPECT_EQ(mediaLineCount("v=0\r\n"), 0);
}

}  // namespace
}  // namespace tolvan::webrtc

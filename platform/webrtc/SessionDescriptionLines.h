#pragma once
#include <optional>
#include <string>

namespace tolvan::webrtc {

// The media stream id ("a=mid:") of the media line at `lineIndex` (0 for the first "m=" line)
// of an SDP text; none when there is no such line or it names no mid.
std::optional<std::string> mediaStreamIdOfLine(const std::string &sdp, int lineIndex);

// The media stream name the sender gave the media line at `lineIndex`: the first field of its
// "a=msid:" line, or else of the "msid:" of its first "a=ssrc:" line; none without either.
std::optional<std::string> mediaStreamNameOfLine(const std::string &sdp, int lineIndex);

// The number of media lines of an SDP text.
int mediaLineCount(const std::string &sdp);

// The index of the first video media line on which the description's sender sends (its
// direction sendrecv, sendonly, or none given); none when it sends no video.
std::optional<int> firstSentVideoLine(const std::string &sdp);

}  // namespace tolvan::webrtc

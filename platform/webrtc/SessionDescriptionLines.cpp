#include "webrtc/SessionDescriptionLines.h"

#include <string_view>

namespace tolvan::webrtc {

namespace {

// Calls `visit(line)` for every line, without its "\r\n" or "\n", until it returns false.
template <class Visit>
void forEachLine(std::string_view text, Visit &&visit) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (!visit(line)) return;
        if (end == std::string_view::npos) return;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

std::optional<std::string> mediaStreamIdOfLine(const std::string &sdp, int lineIndex) {
    if (lineIndex < 0) return std::nullopt;
    constexpr std::string_view kMid = "a=mid:";
    int current = -1;
    std::optional<std::string> mid;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            ++current;
            return current <= lineIndex;
        }
        if (current == lineIndex && line.starts_with(kMid)) {
            mid = std::string(line.substr(kMid.size()));
            return false;
        }
        return true;
    });
    return mid;
}

int mediaLineCount(const std::string &sdp) {
    int count = 0;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) ++count;
        return true;
    });
    return count;
}

}  // namespace tolvan::webrtc

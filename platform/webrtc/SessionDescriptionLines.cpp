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

// The value of the first attribute line beginning `prefix` within the media line at `lineIndex`.
std::optional<std::string_view> attributeOfLine(std::string_view sdp, int lineIndex, std::string_view prefix) {
    if (lineIndex < 0) return std::nullopt;
    int current = -1;
    std::optional<std::string_view> value;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            ++current;
            return current <= lineIndex;
        }
        if (current == lineIndex && line.starts_with(prefix)) {
            value = line.substr(prefix.size());
            return false;
        }
        return true;
    });
    return value;
}

}  // namespace

std::optional<std::string> mediaStreamIdOfLine(const std::string &sdp, int lineIndex) {
    const auto mid = attributeOfLine(sdp, lineIndex, "a=mid:");
    if (!mid) return std::nullopt;
    return std::string(*mid);
}

std::optional<std::string> mediaStreamNameOfLine(const std::string &sdp, int lineIndex) {
    std::optional<std::string_view> msid = attributeOfLine(sdp, lineIndex, "a=msid:");
    if (!msid) {
        // "a=ssrc:<ssrc> msid:<stream> <track>"
        constexpr std::string_view kField = " msid:";
        const auto ssrc = attributeOfLine(sdp, lineIndex, "a=ssrc:");
        if (const auto at = ssrc ? ssrc->find(kField) : std::string_view::npos; at != std::string_view::npos) {
            msid = ssrc->substr(at + kField.size());
        }
    }
    if (!msid) return std::nullopt;
    const std::string_view stream = msid->substr(0, msid->find(' '));
    if (stream.empty()) return std::nullopt;
    return std::string(stream);
}

int mediaLineCount(const std::string &sdp) {
    int count = 0;
    forEachLine(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) ++count;
        return true;
    });
    return count;
}

std::optional<int> firstSentVideoLine(const std::string &sdp) {
    int index = -1;
    std::optional<int> found;
    bool video = false;
    bool sends = false;
    const auto close = [&] {
        if (video && sends && !found) found = index;
    };
    forEachLine(sdp, [&](std::string_view line) {
        if (line.starts_with("m=")) {
            close();
            ++index;
            video = line.starts_with("m=video ");
            sends = true;  // sendrecv unless the line says otherwise
        } else if (line == "a=recvonly" || line == "a=inactive") {
            sends = false;
        }
        return !found;
    });
    close();
    return found;
}

}  // namespace tolvan::webrtc

#include "tunnel/DirectSignalDocument.h"

#include "webrtc/PeerConnection.h"

#include <cmath>
#include <limits>

namespace tolvan::tunnel {
namespace {

const realtimedb::Value *field(const realtimedb::Value &fields, const std::string &key) {
    if (!fields.is_object()) return nullptr;
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : &*found;
}

// The media-line index of a candidate entry: a whole number within a 32-bit signed index.
// Anything else (a fraction, an index beyond the range) is not trusted.
std::optional<int> lineIndexOf(const realtimedb::Value &candidate) {
    const auto line = candidate.find("line");
    if (line == candidate.end() || !line->is_number()) return std::nullopt;
    if (line->is_number_float()) {
        const double value = line->get<double>();
        if (value != static_cast<double>(static_cast<long long>(value))) return std::nullopt;
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
        return static_cast<int>(value);
    }
    if (line->is_number_unsigned()) {
        const auto value = line->get<std::uint64_t>();
        if (value > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) return std::nullopt;
        return static_cast<int>(value);
    }
    const auto value = line->get<std::int64_t>();
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(value);
}

}  // namespace

std::optional<std::string> DirectSignalDocument::string(const std::string &key) const {
    const auto *value = field(fields, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::optional<std::chrono::system_clock::time_point> DirectSignalDocument::date(const std::string &key) const {
    const auto *value = field(fields, key);
    if (!value || !value->is_number()) return std::nullopt;
    const double milliseconds = value->get<double>();
    // Far beyond any real date; such a value would overflow the clock's representation.
    if (!std::isfinite(milliseconds) || std::fabs(milliseconds) > 1e15) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::duration<double, std::milli>(milliseconds)));
}

double DirectSignalDocument::millisecondsSince1970(std::chrono::system_clock::time_point when) {
    return std::chrono::duration<double, std::milli>(when.time_since_epoch()).count();
}

std::vector<realtimedb::Value> DirectSignalDocument::candidates(const std::string &key) const {
    const auto *value = field(fields, key);
    std::vector<realtimedb::Value> entries;
    if (!value) return entries;
    if (value->is_object()) {
        for (const auto &[name, entry] : value->items()) {
            if (!entry.is_object()) return {};
            entries.push_back(entry);
        }
        return entries;
    }
    if (value->is_array()) {
        for (const auto &entry : *value) {
            if (!entry.is_object()) return {};
            entries.push_back(entry);
        }
    }
    return entries;
}

std::optional<webrtc::IceCandidate> DirectSignalDocument::iceCandidateOf(const realtimedb::Value &candidate) {
    if (!candidate.is_object()) return std::nullopt;
    const auto sdp = candidate.find("sdp");
    if (sdp == candidate.end() || !sdp->is_string()) return std::nullopt;
    const auto line = lineIndexOf(candidate);
    if (!line) return std::nullopt;
    webrtc::IceCandidate ice{sdp->get<std::string>(), std::nullopt, *line};
    if (const auto mid = candidate.find("mid"); mid != candidate.end() && mid->is_string()) {
        ice.mid = mid->get<std::string>();
    }
    return ice;
}

realtimedb::Value DirectSignalDocument::entryOf(const webrtc::IceCandidate &candidate) {
    return realtimedb::Value{
        {"sdp", candidate.sdp}, {"mid", candidate.mid.value_or("")}, {"line", candidate.lineIndex}};
}

}  // namespace tolvan::tunnel

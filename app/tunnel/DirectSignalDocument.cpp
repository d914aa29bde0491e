#include "tunnel/DirectSignalDocument.h"

#include <cmath>

namespace tolvan::tunnel {
namespace {

const realtimedb::Value *field(const realtimedb::Value &fields, const std::string &key) {
    if (!fields.is_object()) return nullptr;
    const auto found = fields.find(key);
    return found == fields.end() ? nullptr : &*found;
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

}  // namespace tolvan::tunnel

#include "RealtimeKeys.h"

#include "core/RealtimeTree.h"

#include <algorithm>
#include <string>
#include <vector>

namespace tolvan::cloud {

bool isDatabaseKey(std::string_view key) {
    if (key.empty() || key.size() > 768) return false;
    return std::none_of(key.begin(), key.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '.' || c == '#' || c == '$' || c == '[' || c == ']' || c == '/' || u < 0x20 || u == 0x7f;
    });
}

std::optional<KeyPlace> refusedKeyPlace(std::string_view json, bool topKeysArePaths) {
    std::vector<char> open;  // the containers around the place read: '{' or '['
    bool keyNext = false;
    KeyPlace place{1, 0};
    const auto startsCharacter = [](char c) { return (static_cast<unsigned char>(c) & 0xc0) != 0x80; };
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (c == '\n') {
            ++place.line;
            place.column = 0;
            continue;
        }
        if (startsCharacter(c)) ++place.column;
        if (c == '"') {
            std::size_t end = i + 1;
            while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
            if (end >= json.size()) return std::nullopt;  // not well-formed: the parser has said so
            if (keyNext && !(topKeysArePaths && open.size() == 1)) {
                // A key without escapes is its own text; one with escapes is decoded first.
                const auto raw = json.substr(i + 1, end - i - 1);
                if (raw.find('\\') == std::string_view::npos) {
                    if (!isDatabaseKey(raw)) return place;
                } else {
                    const auto key = protocol::RealtimeValue::parse(json.substr(i, end - i + 1), nullptr, false);
                    if (!key.is_string() || !isDatabaseKey(key.get_ref<const std::string &>())) return place;
                }
            }
            for (std::size_t k = i + 1; k <= end; ++k) place.column += startsCharacter(json[k]) ? 1 : 0;
            i = end;
            keyNext = false;
        } else if (c == '{') {
            open.push_back(c);
            keyNext = true;
        } else if (c == '[') {
            open.push_back(c);
        } else if ((c == '}' || c == ']') && !open.empty()) {
            open.pop_back();
        } else if (c == ',') {
            keyNext = !open.empty() && open.back() == '{';
        } else if (c == ':') {
            keyNext = false;
        }
    }
    return std::nullopt;
}

}  // namespace tolvan::cloud

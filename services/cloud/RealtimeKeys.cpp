#include "RealtimeKeys.h"

#include "core/RealtimeTree.h"

#include <string>
#include <vector>

namespace tolvan::cloud {

bool isDatabaseKey(std::string_view key) {
    const auto segments = protocol::splitPath(key);
    return segments && segments->size() == 1 && (*segments)[0] == key;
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
                const auto key = protocol::RealtimeValue::parse(json.substr(i, end - i + 1), nullptr, false);
                if (!key.is_string() || !isDatabaseKey(key.get_ref<const std::string &>())) return place;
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

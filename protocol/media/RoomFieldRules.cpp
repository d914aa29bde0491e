#include "media/RoomFieldRules.h"

#include "core/Base64Url.h"
#include "media/RoomLimits.h"

#include <algorithm>

namespace tolvan::protocol::roomfields {
namespace {

[[noreturn]] void corrupted(const ObjectReader &r, std::string_view key, const std::string &why) {
    throw DecodingError(DecodingError::Kind::DataCorrupted, r.path().key(key), why);
}

}  // namespace

bool isId(std::string_view text) {
    return !text.empty() && text.size() <= RoomLimits::maxIdLength &&
           std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '-';
           });
}

std::string readId(const ObjectReader &r, std::string_view key) {
    auto value = r.required<std::string>(key);
    if (!isId(value)) corrupted(r, key, "Not an id of 1 to 64 letters, digits, \"_\" or \"-\".");
    return value;
}

bool isIdentity(std::string_view text) { return !text.empty() && text.size() <= RoomLimits::maxIdentityLength; }

std::string readIdentity(const ObjectReader &r, std::string_view key) {
    auto value = r.required<std::string>(key);
    if (!isIdentity(value)) corrupted(r, key, "An identity has 1 to 256 bytes.");
    return value;
}

std::string readText(const ObjectReader &r, std::string_view key, std::size_t maxBytes) {
    auto value = r.required<std::string>(key);
    if (value.size() > maxBytes) corrupted(r, key, "The text is too long.");
    return value;
}

std::string readPayload(const ObjectReader &r, std::string_view key) {
    const auto text = r.required<std::string>(key);
    if (text.size() > (RoomLimits::maxDataBytes * 4 + 2) / 3) corrupted(r, key, "The payload is too large.");
    auto bytes = base64UrlDecode(text);
    if (!bytes) corrupted(r, key, "The payload is not base64url.");
    return std::move(*bytes);
}

int readBounded(const ObjectReader &r, std::string_view key, int max) {
    const auto value = r.required<std::int32_t>(key);
    if (value < 0 || value > max) corrupted(r, key, "The number is out of range.");
    return value;
}

std::string readCodec(const ObjectReader &r, std::string_view key) {
    const auto value = r.optional<std::string>(key);
    if (!value) return "vp8";
    if (!isId(*value)) corrupted(r, key, "The codec name is not an id.");
    return *value;
}

ObjectWriter typed(std::string_view type) {
    ObjectWriter w;
    w.add("type", std::string(type));
    return w;
}

}  // namespace tolvan::protocol::roomfields

/*
 * Splits a compact token at its dots, decodes the parts and checks their form; malformed input
 * gives none instead of an exception. read() fills a whole JsonWebToken, whose claim getters then
 * look up single values by name and type. keyIdOf() follows the same first steps but stops after
 * the header, so it can return a key id for a token that read() refuses.
 */
#include "core/JsonWebToken.h"

#include "core/Base64Url.h"

#include <cstdint>

namespace tolvan::protocol {
namespace {

// Views into the caller's token, valid only while that text lives.
struct Parts {
    std::string_view header, claims, signature;
};

// The three dot-separated parts of the compact form; none for a longer token or another count.
std::optional<Parts> split(std::string_view token) {
    if (token.size() > JsonWebToken::kMaxBytes) return std::nullopt;
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    const auto second = token.find('.', first + 1);
    // For "aa.bb.cc" the dots are at 2 and 5, so the claims are the 2 characters from position 3;
    // a third dot refuses the token.
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
    return Parts{token.substr(0, first), token.substr(first + 1, second - first - 1), token.substr(second + 1)};
}

std::optional<Json> decodeObject(std::string_view part) {
    const auto bytes = base64UrlDecode(part);
    if (!bytes) return std::nullopt;
    auto json = Json::parse(*bytes, nullptr, false);
    // Also catches failed parses, since a discarded value is not an object.
    if (!json.is_object()) return std::nullopt;
    return json;
}

}  // namespace

std::optional<JsonWebToken> JsonWebToken::read(std::string_view token) noexcept {
    try {
        const auto parts = split(token);
        if (!parts) return std::nullopt;
        auto header = decodeObject(parts->header);
        auto claims = decodeObject(parts->claims);
        auto signature = base64UrlDecode(parts->signature);
        if (!header || !claims || !signature) return std::nullopt;
        const auto alg = header->find("alg");
        if (alg == header->end() || !alg->is_string()) return std::nullopt;
        std::optional<std::string> keyId;
        if (const auto kid = header->find("kid"); kid != header->end()) {
            // A missing "kid" is allowed, but one of another type, null included, refuses the
            // whole token.
            if (!kid->is_string()) return std::nullopt;
            keyId = kid->get<std::string>();
        }
        JsonWebToken read;
        read.algorithm = alg->get<std::string>();
        read.keyId = std::move(keyId);
        read.header = std::move(*header);
        read.claims = std::move(*claims);
        // Cut from the token as received, not encoded anew, because the signature covers those
        // exact characters: 2 + 1 + 2 gives "aa.bb" for "aa.bb.cc".
        read.signingInput = std::string(token.substr(0, parts->header.size() + 1 + parts->claims.size()));
        read.signature = std::move(*signature);
        return read;
    } catch (const std::bad_alloc &) {
        // An exception leaving a noexcept function would end the program, so running out of memory
        // also reads as none.
        return std::nullopt;
    }
}

std::optional<std::string> JsonWebToken::keyIdOf(std::string_view token) noexcept {
    try {
        const auto parts = split(token);
        if (!parts) return std::nullopt;
        const auto header = decodeObject(parts->header);
        if (!header) return std::nullopt;
        const auto kid = header->find("kid");
        if (kid == header->end() || !kid->is_string()) return std::nullopt;
        return kid->get<std::string>();
    } catch (const std::bad_alloc &) {
        return std::nullopt;
    }
}

std::optional<std::string> JsonWebToken::stringClaim(std::string_view name) const {
    const auto it = claims.find(std::string(name));
    if (it == claims.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<std::int64_t> JsonWebToken::integerClaim(std::string_view name) const {
    const auto it = claims.find(std::string(name));
    if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
    // A larger value would wrap to a negative number when read as signed.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(INT64_MAX)) return std::nullopt;
    return it->get<std::int64_t>();
}

// A claim of false is a present value, so callers must tell it from none.
std::optional<bool> JsonWebToken::booleanClaim(std::string_view name) const {
    const auto it = claims.find(std::string(name));
    if (it == claims.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

}  // namespace tolvan::protocol

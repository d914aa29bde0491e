// Feeds arbitrary bytes to the JSON web token reader. Input with a newline is taken as the JSON
// texts of a header and a claims set, which are encoded into a token first, so that the fuzzer
// reaches header and claim values of every type quickly; other input is read as a token as it
// is. The reader must never throw or crash, and whatever it reads must be what was encoded.
#include "core/JsonWebToken.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

std::string base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (const char c : bytes) {
        acc = ((acc << 8) | static_cast<std::uint8_t>(c)) & 0xffffu;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

void readClaims(const tolvan::protocol::JsonWebToken &token) {
    for (const char *name : {"iss", "aud", "sub", "exp", "iat", "auth_time", "email_verified", "nonce"}) {
        (void)token.stringClaim(name);
        (void)token.integerClaim(name);
        (void)token.booleanClaim(name);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    using tolvan::protocol::JsonWebToken;
    const std::string_view input(reinterpret_cast<const char *>(data), size);
    if (const auto newline = input.find('\n'); newline != std::string_view::npos) {
        const auto header = input.substr(0, newline);
        const auto claims = input.substr(newline + 1);
        const auto token = base64Url(header) + '.' + base64Url(claims) + '.' + base64Url("signature");
        if (const auto read = JsonWebToken::read(token)) {
            readClaims(*read);
            if (read->signature != "signature" || read->signingInput != token.substr(0, token.rfind('.'))) std::abort();
        }
        return 0;
    }
    if (const auto read = JsonWebToken::read(input)) readClaims(*read);
    return 0;
}

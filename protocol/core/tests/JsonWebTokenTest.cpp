/*
 * Checks how a compact JSON Web Token is taken apart into header, claims, signature and signing
 * input. The two helpers build token texts from plain JSON, which lets a test spoil exactly one
 * part. JsonWebToken::read gives a result only if the whole text is well formed, and keyIdOf needs
 * no more than a readable header and the right number of parts.
 */
#include "core/JsonWebToken.h"

#include <gtest/gtest.h>

#include <string>

namespace tolvan::protocol {
namespace {

// Encodes without padding. Each byte is shifted into acc and leaves again in groups of six bits;
// at most 4 bits wait when the next 8 arrive, so the 16 bits kept by the mask suffice. Left-over
// bits are filled with zeros on the right: "s" is 01110011, which gives 011100 and 110000, written
// "cw".
std::string base64Url(std::string_view bytes) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    unsigned acc = 0;
    int bits = 0;
    for (const char c : bytes) {
        acc = ((acc << 8) | static_cast<unsigned char>(c)) & 0xffffu;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out += kAlphabet[(acc >> bits) & 63];
        }
    }
    if (bits > 0) out += kAlphabet[(acc << (6 - bits)) & 63];
    return out;
}

// The parts are encoded as they are given, so a caller can pass text that is not JSON or signature
// bytes that are not text.
std::string token(std::string_view header, std::string_view claims, std::string_view signature = "sig") {
    return base64Url(header) + '.' + base64Url(claims) + '.' + base64Url(signature);
}

TEST(JsonWebToken, ReadsTheThreePartsWithoutCheckingTheSignature) {
    const auto text = token(R"({"alg":"RS256","kid":"k1","typ":"JWT"})",
                            R"({"sub":"u1","exp":1797670000,"email_verified":true,"aud":["a"]})", "\x01\xff");
    const auto read = JsonWebToken::read(text);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->algorithm, "RS256");
    EXPECT_EQ(read->keyId, "k1");
    // Two bytes cannot be a real RS256 signature, yet the token reads: the field holds the decoded
    // bytes, unverified.
    EXPECT_EQ(read->signature, "\x01\xff");
    // The signing input is the original encoded text up to the last dot. Encoding the parsed JSON
    // again could change its bytes, and the signature would no longer match.
    EXPECT_EQ(read->signingInput, text.substr(0, text.rfind('.')));
    EXPECT_EQ(read->stringClaim("sub"), "u1");
    EXPECT_EQ(read->integerClaim("exp"), 1797670000);
    EXPECT_EQ(read->booleanClaim("email_verified"), true);
    // Claims of another type read as absent rather than failing.
    EXPECT_EQ(read->stringClaim("exp"), std::nullopt);
    EXPECT_EQ(read->integerClaim("sub"), std::nullopt);
    EXPECT_EQ(read->stringClaim("aud"), std::nullopt);
    EXPECT_EQ(read->booleanClaim("missing"), std::nullopt);

    // A header without "kid" is fine and leaves keyId empty, whereas a "kid" of another type, as
    // in the rows below, refuses the whole token.
    EXPECT_EQ(JsonWebToken::read(token(R"({"alg":"none"})", "{}"))->keyId, std::nullopt);
}

TEST(JsonWebToken, AnythingElseReadsAsNone) {
    const std::string claims = R"({"sub":"u1"})";
    struct Row {
        const char *name;
        std::string text;
    };
    // Some rows append to a valid token whose signature is "c2ln". One more letter makes five, a
    // length that no byte sequence encodes to. "cw" plus "B" would decode to two bytes with the
    // spare bits 01, which must be zero. The claims of TooLong are valid JSON, but their content
    // alone already exceeds kMaxBytes.
    const Row rows[] = {
        {"Empty", ""},
        {"TwoParts", base64Url(R"({"alg":"RS256"})") + '.' + base64Url(claims)},
        {"FourParts", token(R"({"alg":"RS256"})", claims) + ".x"},
        {"NumericAlg", token(R"({"alg":1})", claims)},
        {"NullAlg", token(R"({"alg":null})", claims)},
        {"ObjectAlg", token(R"({"alg":{"x":"RS256"}})", claims)},
        {"NoAlg", token(R"({"kid":"k1"})", claims)},
        {"NumericKid", token(R"({"alg":"RS256","kid":7})", claims)},
        {"ArrayKid", token(R"({"alg":"RS256","kid":["k1"]})", claims)},
        {"HeaderNotAnObject", token(R"(["alg","RS256"])", claims)},
        {"HeaderNotJson", token("alg=RS256", claims)},
        {"ClaimsNotAnObject", token(R"({"alg":"RS256"})", "\"u1\"")},
        {"ClaimsNotJson", token(R"({"alg":"RS256"})", "{sub:u1}")},
        {"Padding", base64Url(R"({"alg":"RS256"})") + "=." + base64Url(claims) + ".c2ln"},
        {"StandardAlphabet", token(R"({"alg":"RS256"})", claims) + "+/"},
        {"ImpossibleLength", token(R"({"alg":"RS256"})", claims) + "A"},
        {"NonZeroUnusedBits", token(R"({"alg":"RS256"})", claims, "s") + "B"},
        {"TooLong", token(R"({"alg":"RS256"})", R"({"x":")" + std::string(JsonWebToken::kMaxBytes, 'a') + "\"}")},
        {"DeepNesting", token(R"({"alg":"RS256"})", std::string(4000, '[') + std::string(4000, ']'))},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(JsonWebToken::read(row.text));
    }
}

// The key id is read from the header alone, so that the key can be fetched before the token is
// read whole; anything but a string "kid" in a header object of a three-part token is none.
TEST(JsonWebToken, KeyIdOfReadsTheHeaderAlone) {
    // This text has no "alg" and its claims are not JSON, so read would refuse it, but the key id
    // is still found.
    EXPECT_EQ(JsonWebToken::keyIdOf(token(R"({"kid":"k1"})", "{sub:u1}", "")), "k1");
    EXPECT_EQ(JsonWebToken::keyIdOf(token(R"({"alg":"RS256"})", "{}")), std::nullopt);
    EXPECT_EQ(JsonWebToken::keyIdOf(token(R"({"alg":"RS256","kid":7})", "{}")), std::nullopt);
    EXPECT_EQ(JsonWebToken::keyIdOf(token("kid=k1", "{}")), std::nullopt);
    // The header is good in this row and the next; the part count of two or four is what yields no
    // key id.
    EXPECT_EQ(JsonWebToken::keyIdOf(base64Url(R"({"kid":"k1"})") + '.' + base64Url("{}")), std::nullopt);
    EXPECT_EQ(JsonWebToken::keyIdOf(token(R"({"kid":"k1"})", "{}") + ".x"), std::nullopt);
}

}  // namespace
}  // namespace tolvan::protocol

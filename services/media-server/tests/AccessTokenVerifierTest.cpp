// Room access tokens at their edges, at a fixed time: the last second of a token's life, and
// signatures altered in a single byte.
#include "AccessTokenVerifier.h"
#include "core/Base64Url.h"
#include "support/TestTokens.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace tolvan::mediaserver {
namespace {

using Outcome = AccessTokenVerifier::Outcome;
constexpr std::int64_t kNow = 1'760'000'000;

// A good token signed at kNow, expiring `expiresIn` seconds later.
std::string expiringIn(std::int64_t expiresIn) {
    testing::TokenClaims claims;
    claims.now = kNow;
    claims.expiresIn = expiresIn;
    return testing::signToken(claims);
}

// A good token signed at kNow, with its signature's byte at `index` changed.
std::string withSignatureByteFlipped(std::size_t index) {
    const std::string token = expiringIn(3600);
    const auto dot = token.rfind('.');
    auto signature = protocol::base64UrlDecode(token.substr(dot + 1)).value();
    signature.at(index) = static_cast<char>(signature.at(index) ^ 0x01);
    return token.substr(0, dot + 1) + protocol::base64UrlEncode(signature);
}

struct VerifierCase {
    const char *name;
    std::function<std::string()> token;
    Outcome outcome;
};
void PrintTo(const VerifierCase &c, std::ostream *os) { *os << c.name; }
class AccessTokenEdges : public ::testing::TestWithParam<VerifierCase> {};

TEST_P(AccessTokenEdges, HaveTheirOutcome) {
    const AccessTokenVerifier verifier(std::map<std::string, std::string>{{testing::kApiKey, testing::kApiSecret}});
    const auto result = verifier.verify(GetParam().token(), kNow);
    EXPECT_EQ(result.outcome, GetParam().outcome);
    EXPECT_EQ(result.grant.has_value(), GetParam().outcome == Outcome::Valid);
}

INSTANTIATE_TEST_SUITE_P(Tokens, AccessTokenEdges, ::testing::Values(
    VerifierCase{"ExpiringThisSecond", [] { return expiringIn(0); }, Outcome::Expired},
    VerifierCase{"ExpiringNextSecond", [] { return expiringIn(1); }, Outcome::Valid},
    VerifierCase{"SignatureWithItsLastByteFlipped", [] { return withSignatureByteFlipped(31); },
                 Outcome::BadSignature},
    VerifierCase{"SignatureWithAMiddleByteFlipped", [] { return withSignatureByteFlipped(16); },
                 Outcome::BadSignature}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::mediaserver

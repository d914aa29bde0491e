/*
 * Checks which outcome the token verifier gives for valid, altered and badly timed tokens, and
 * which keys a key document may contribute. The token cases share one signing identity and one
 * fixed second; each builds its token, and the common test body verifies it against that
 * identity's published keys. Most cases start from valid claims or a valid token and change one
 * thing, so the expected outcome points to a single rule.
 */
#include "AccountTokenVerifier.h"
#include "core/Base64Url.h"
#include "support/TestIdentity.h"

#include <gtest/gtest.h>

namespace tolvan::controlplane {
namespace {

using testing::TestIdentity;
using Outcome = AccountTokenVerifier::Outcome;
using nlohmann::json;

// Shared so that the tokens and the key document come from the same key pair; a separate identity
// for each call could make good signatures fail.
const TestIdentity &identity() {
    static const TestIdentity id("key-1");
    return id;
}

// The verifier's clock: every case is checked at this one second.
std::int64_t now() {
    static const std::int64_t fixed = TestIdentity::now();
    return fixed;
}

// The token is a function, so it is built when its case runs and not while the test parameters are
// being registered.
struct TokenCase {
    const char *name;
    std::function<std::string()> token;
    Outcome outcome;
    std::string userId = "user-1";  // of a valid token
};
// GoogleTest finds this by argument type and prints the case name; otherwise it would dump the
// bytes of the struct.
void PrintTo(const TokenCase &c, std::ostream *os) { *os << c.name; }
class AccountTokenVerification : public ::testing::TestWithParam<TokenCase> {};

// A null value removes the claim instead of storing a JSON null, which is how the WithoutExpiry
// case is made.
json claimsWith(const char *key, json value) {
    auto claims = identity().claimsFor("user-1");
    if (value.is_null()) {
        claims.erase(key);
    } else {
        claims[key] = std::move(value);
    }
    return claims;
}

// Signs after the claims were changed, so the signature is good and the outcome depends on the
// claims alone.
std::string signedWith(json claims) { return identity().sign(claims, identity().header()); }

TEST_P(AccountTokenVerification, HasItsOutcome) {
    const auto keys = IdentityKeySet::parse(identity().keyDocument());
    ASSERT_TRUE(keys);
    const AccountTokenVerifier verifier(TOLVAN_IDENTITY_ISSUER, TOLVAN_IDENTITY_AUDIENCE);
    const auto result = verifier.verify(GetParam().token(), *keys, now());
    EXPECT_EQ(result.outcome, GetParam().outcome);
    // An identity must be present for Valid and absent for every other outcome, so a refused token
    // cannot hand a user id to its caller.
    EXPECT_EQ(result.identity.has_value(), GetParam().outcome == Outcome::Valid);
    if (result.identity) {
        EXPECT_EQ(result.identity->userId, GetParam().userId);
    }
}

// The time cases fix the boundaries. Expiry gets no tolerance: exp equal to now() is Expired and
// now() + 1 is Valid. A start time does get some: nbf 30 seconds ahead passes, 600 seconds ahead
// does not.
INSTANTIATE_TEST_SUITE_P(Tokens, AccountTokenVerification, ::testing::Values(
    TokenCase{"Valid", [] { return identity().token("user-1"); }, Outcome::Valid},
    TokenCase{"Expired", [] { return signedWith(claimsWith("exp", now() - 1)); }, Outcome::Expired},
    TokenCase{"ExpiringThisSecond", [] { return signedWith(claimsWith("exp", now())); }, Outcome::Expired},
    TokenCase{"ExpiringNextSecond", [] { return signedWith(claimsWith("exp", now() + 1)); }, Outcome::Valid},
    TokenCase{"WithoutExpiry", [] { return signedWith(claimsWith("exp", nullptr)); }, Outcome::Malformed},
    TokenCase{"IssuedInTheFuture", [] { return signedWith(claimsWith("iat", now() + 600)); },
              Outcome::NotYetValid},
    TokenCase{"NotBeforeTenMinutesAhead", [] { return signedWith(claimsWith("nbf", now() + 600)); },
              Outcome::NotYetValid},
    TokenCase{"NotBeforeWithinTheClockSkew", [] { return signedWith(claimsWith("nbf", now() + 30)); }, Outcome::Valid},
    TokenCase{"OtherIssuer", [] { return signedWith(claimsWith("iss", "https://elsewhere.example")); },
              Outcome::WrongIssuer},
    TokenCase{"OtherAudience", [] { return signedWith(claimsWith("aud", "another-project")); }, Outcome::WrongAudience},
    TokenCase{"EmptySubject", [] { return signedWith(claimsWith("sub", "")); }, Outcome::Malformed},
    TokenCase{"SubjectOfTheLongestLength", [] { return identity().token(std::string(128, 'u')); }, Outcome::Valid,
              std::string(128, 'u')},
    TokenCase{"SubjectOneByteTooLong", [] { return identity().token(std::string(129, 'u')); }, Outcome::Malformed},
    TokenCase{"UnknownKeyId", [] {
        // The signature is made with the real key, but the header names an id that the key set
        // lacks, so the lookup fails before a signature can be judged.
        auto header = identity().header();
        header["kid"] = "key-2";
        return identity().sign(identity().claimsFor("user-1"), header);
    }, Outcome::UnknownKey},
    TokenCase{"AlgorithmNone", [] {
        // For a token h.p.s, the substr call keeps ".p" and the final dot leaves an empty
        // signature. The result still has three parts and valid claims, so the refusal comes from
        // the header or the empty signature.
        const std::string t = identity().token("user-1");
        return protocol::base64UrlEncode(json{{"alg", "none"}, {"kid", "key-1"}}.dump()) + t.substr(t.find('.'), t.rfind('.') - t.find('.')) + ".";
    }, Outcome::Malformed},
    TokenCase{"SignatureOfAnotherPayload", [] {
        // Joins the header and claims of user-2 to the signature of user-1. Both halves are well
        // formed and come from the same key, so only the signature check can catch the mix.
        const std::string a = identity().token("user-1");
        const std::string b = identity().token("user-2");
        return b.substr(0, b.rfind('.')) + a.substr(a.rfind('.'));
    }, Outcome::BadSignature},
    TokenCase{"TwoParts", [] { return std::string("abc.def"); }, Outcome::Malformed}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(IdentityKeySet, TakesOnlyRsaSigningKeysAndRefusesAnEmptySet) {
    auto doc = json::parse(identity().keyDocument());
    const json good = doc["keys"][0];
    // Each copy breaks one property of a usable key. The copies get ids of their own, so none can
    // be mistaken for a duplicate of key-1.
    json wrongAlg = good, encryption = good, otherType = good, noModulus = good;
    wrongAlg["kid"] = "a";
    wrongAlg["alg"] = "RS512";
    encryption["kid"] = "b";
    encryption["use"] = "enc";
    otherType["kid"] = "c";
    otherType["kty"] = "EC";
    noModulus["kid"] = "d";
    noModulus.erase("n");
    // The number 5 stands for an entry that is not even an object. Unusable entries must be
    // skipped without spoiling the good key beside them, which leaves a size of 1.
    doc["keys"].insert(doc["keys"].end(), {wrongAlg, encryption, otherType, noModulus, json(5)});
    const auto keys = IdentityKeySet::parse(doc.dump());
    ASSERT_TRUE(keys);
    EXPECT_EQ(keys->size(), 1u);
    EXPECT_TRUE(keys->find("key-1"));
    // With its only key unusable, the set would be empty, and parse returns no set at all. Text
    // that is not JSON gives the same result and not an exception.
    EXPECT_FALSE(IdentityKeySet::parse(json{{"keys", json::array({noModulus})}}.dump()));
    EXPECT_FALSE(IdentityKeySet::parse("not json"));
}

}  // namespace
}  // namespace tolvan::controlplane

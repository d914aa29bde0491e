/*
 * Checks how account service URLs are joined, and that the ID token provider hands on the identity
 * client's token or error, or reports invalid configuration when nobody is signed in.
 */
#include "account/AccountService.h"
#include "async/testing/RunTask.h"
#include "identity/testing/FakeIdentityClient.h"

#include "CloudSettings.h"

#include <gtest/gtest.h>

namespace tolvan::account {
namespace {

using identity::FakeIdentityClient;

// Paths are passed without a leading slash; v1/me must end up directly below the base path on the
// same host.
TEST(AccountService, PathsJoinTheBasePathWithOneSlash) {
    EXPECT_EQ(accountServiceBaseURL().toString(),
              QStringLiteral("https://%1/tolvanRemoteAccess").arg(QLatin1String(settings::kAccountServiceHost)));
    EXPECT_EQ(accountServiceURL(u"v1/me").path(), "/tolvanRemoteAccess/v1/me");
    EXPECT_EQ(accountServiceURL(u"v1/me/hosts/6f1c").path(), "/tolvanRemoteAccess/v1/me/hosts/6f1c");
    EXPECT_EQ(accountServiceURL(u"v1/me").host(), accountServiceBaseURL().host());
}

TEST(AccountIDTokenProvider, FailsAsUnconfiguredWithNobodySignedIn) {
    FakeIdentityClient identity;
    const auto provider = accountIDTokenProvider(identity);
    try {
        async::runTask(provider({}));
        FAIL() << "no error";
    } catch (const protocol::ControlPlaneClientError &e) {
        EXPECT_EQ(e.errorCase(), protocol::ControlPlaneClientError::Case::invalidConfiguration);
    }
    // The provider must refuse before it asks the identity client for a token.
    EXPECT_EQ(identity.calls(FakeIdentityClient::Op::IdToken), 0);
}

TEST(AccountIDTokenProvider, GivesTheCachedTokenOfWhateverUserIsHeld) {
    FakeIdentityClient identity;
    identity.addUser({"uid-1", "ada@example.com", false, {"password"}}, "secret1", true);
    const auto provider = accountIDTokenProvider(identity);
    const auto first = async::runTask(provider({}));
    EXPECT_FALSE(first.empty()) << "an unverified user still has a token";
    EXPECT_EQ(async::runTask(provider({})), first) << "no refresh is forced";
    // Two requests made one token, so the second was served from the cache.
    EXPECT_EQ(identity.tokenCount(), 1);

    // The failure is injected after a token is cached, and must still reach the caller as an
    // IdentityError.
    identity.failNext(FakeIdentityClient::Op::IdToken, identity::code::networkError);
    EXPECT_THROW(async::runTask(provider({})), identity::IdentityError) << "passed on unchanged";
}

}  // namespace
}  // namespace tolvan::account

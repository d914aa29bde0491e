// Runs with a session bus address where no bus listens.
#include "keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

namespace tolvan::keychain {
namespace {

TEST(SecretServiceKeychain, WithoutAKeyringEveryCallIsRefused) {
    SecretServiceKeychain keychain;
    EXPECT_EQ(keychain.read(KeychainPlace::Primary, "svc", "acct").status, status::interactionNotAllowed);
    EXPECT_EQ(keychain.add(KeychainPlace::Primary, "svc", "acct", "x"), status::interactionNotAllowed);
    EXPECT_EQ(keychain.remove(KeychainPlace::Primary, "svc", "acct"), status::interactionNotAllowed);
    EXPECT_EQ(keychain.accounts(KeychainPlace::Primary, "svc").status, status::interactionNotAllowed);
}

}  // namespace
}  // namespace tolvan::keychain

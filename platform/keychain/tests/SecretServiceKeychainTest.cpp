// Runs inside with-gnome-keyring: a private session bus with an unlocked gnome-keyring.
#include "keychain/SecretServiceKeychain.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tolvan::keychain {
namespace {

using enum KeychainPlace;

TEST(SecretServiceKeychain, KeepsItemsByServiceAndAccount) {
    SecretServiceKeychain keychain;
    const QByteArray bytes("\x00\xfe{\"hostDeviceId\":\"x\"}", 22);
    EXPECT_EQ(keychain.read(Primary, "svc", "acct").status, status::itemNotFound);
    EXPECT_EQ(keychain.update(Primary, "svc", "acct", bytes), status::itemNotFound);
    ASSERT_EQ(keychain.add(Primary, "svc", "acct", bytes), status::success);
    EXPECT_EQ(keychain.add(Primary, "svc", "acct", bytes), status::duplicateItem);
    ASSERT_EQ(keychain.add(Primary, "legacy-svc", "acct", "legacy"), status::success);

    EXPECT_EQ(keychain.read(Primary, "svc", "acct").data, bytes);
    EXPECT_EQ(keychain.read(FileBased, "svc", "acct").data, bytes) << "one keyring serves both places";
    EXPECT_EQ(keychain.read(FileBased, "legacy-svc", "acct").data, "legacy");
    EXPECT_EQ(keychain.read(Primary, "svc", "other-acct").status, status::itemNotFound);
    ASSERT_EQ(keychain.add(Primary, "svc", "acct:2", "second"), status::success);
    EXPECT_EQ(keychain.accounts(Primary, "svc").accounts, (QStringList{"acct", "acct:2"}));
    EXPECT_EQ(keychain.accounts(Primary, "no-such-svc").status, status::success);
    EXPECT_TRUE(keychain.accounts(Primary, "no-such-svc").accounts.isEmpty());

    ASSERT_EQ(keychain.update(Primary, "svc", "acct", "replaced"), status::success);
    EXPECT_EQ(keychain.read(Primary, "svc", "acct").data, "replaced");
    ASSERT_EQ(keychain.remove(Primary, "svc", "acct"), status::success);
    EXPECT_EQ(keychain.read(Primary, "svc", "acct").status, status::itemNotFound);
    EXPECT_EQ(keychain.remove(Primary, "svc", "acct"), status::itemNotFound);
    EXPECT_EQ(keychain.read(Primary, "legacy-svc", "acct").data, "legacy");
}

TEST(SecretServiceKeychain, ALockedKeyringRefusesWithoutAsking) {
    SecretServiceKeychain keychain;
    ASSERT_EQ(keychain.add(Primary, "svc", "acct", "secret"), status::success);
    ASSERT_EQ(std::system("dbus-send --session --print-reply --dest=org.freedesktop.secrets /org/freedesktop/secrets "
                          "org.freedesktop.Secret.Service.Lock "
                          "array:objpath:/org/freedesktop/secrets/collection/login >/dev/null"),
              0);

    EXPECT_EQ(keychain.read(Primary, "svc", "acct").status, status::interactionNotAllowed);
    EXPECT_EQ(keychain.update(Primary, "svc", "acct", "x"), status::interactionNotAllowed);
    EXPECT_EQ(keychain.add(Primary, "svc", "new-acct", "x"), status::interactionNotAllowed);
    EXPECT_EQ(keychain.remove(Primary, "svc", "acct"), status::interactionNotAllowed);
}

}  // namespace
}  // namespace tolvan::keychain

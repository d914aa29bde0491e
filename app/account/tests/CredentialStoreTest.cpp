/*
 * Checks the store of device credentials against an in-memory keychain that can be told to fail a
 * given call. Items may lie in three places, tried in this order: the primary one, the file-based
 * one under the current service and the file-based one under the legacy service. Loading from an
 * older place copies the bytes to the primary one; saving writes there, removing clears the three
 * and listing merges them. Tests plant and inspect items directly in the keychain, so the store's
 * own writes can be counted apart.
 */
#include "account/ClientInstallation.h"
#include "account/CredentialStore.h"
#include "account/HostInstallation.h"
#include "keychain/testing/InMemoryKeychain.h"

#include <gtest/gtest.h>

namespace tolvan::account {
namespace {

using keychain::InMemoryKeychain;
using enum keychain::KeychainPlace;
using Call = InMemoryKeychain::Call;

const QString kAccount = QStringLiteral("host-installation:user-1");
// The two records name the same host, in upper and in lower case, and differ in the credential,
// which tells a test which copy was served.
const QByteArray kHostJson = R"({"hostDeviceId":"8F0C6A4E-2B9D-4E55-9C3A-6D1E2F3A4B5C","credential":"cred-new"})";
const QByteArray kLegacyJson = R"({"hostDeviceId":"8f0c6a4e-2b9d-4e55-9c3a-6d1e2f3a4b5c","credential":"cred-old"})";

class CredentialStoreTest : public testing::Test {
protected:
    InMemoryKeychain keychain;
    CredentialStore store{keychain, kCredentialService, kLegacyCredentialService};

    std::optional<HostInstallation> load() { return store.load<HostInstallation>(kAccount); }
    // Looks past the store, since load() could itself create the copy being checked for.
    std::optional<QByteArray> primary() const { return keychain.item(Primary, kCredentialService, kAccount); }
};

TEST_F(CredentialStoreTest, ALegacyItemIsServedAndCopiedToThePrimaryPlace) {
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);

    const auto record = load();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->credential, "cred-old");
    EXPECT_EQ(record->hostDeviceId.toString(), "8F0C6A4E-2B9D-4E55-9C3A-6D1E2F3A4B5C") << "read in either case";
    EXPECT_EQ(primary(), kLegacyJson) << "identical bytes";
    EXPECT_EQ(keychain.item(FileBased, kLegacyCredentialService, kAccount), kLegacyJson) << "the old copy stays";

    const int writes = keychain.writes();
    EXPECT_EQ(load(), record);
    EXPECT_EQ(keychain.writes(), writes) << "the second load reads the primary copy";
}

TEST_F(CredentialStoreTest, TheNewestPlaceWins) {
    keychain.put(FileBased, kCredentialService, kAccount, kHostJson);
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);
    EXPECT_EQ(load()->credential, "cred-new");
    EXPECT_EQ(primary(), kHostJson);

    // The old record now lies in the primary place and the new one in a file-based one: the place
    // decides, not the content.
    keychain.put(Primary, kCredentialService, kAccount, kLegacyJson);
    const int writes = keychain.writes();
    EXPECT_EQ(load()->credential, "cred-old");
    EXPECT_EQ(keychain.writes(), writes) << "a primary hit writes nothing";
}

TEST_F(CredentialStoreTest, NothingAnywhereLoadsAsNone) {
    EXPECT_EQ(load(), std::nullopt);
    EXPECT_EQ(keychain.writes(), 0);
}

TEST_F(CredentialStoreTest, SaveReplacesTheItemInPlace) {
    store.save(kLegacyJson, kAccount);
    store.save(kHostJson, kAccount);
    EXPECT_EQ(primary(), kHostJson);
    EXPECT_EQ(keychain.size(), 1u);
    const auto client = ClientInstallation{*protocol::Uuid::parse("8f0c6a4e-2b9d-4e55-9c3a-6d1e2f3a4b5c"), "c"};
    store.save(QByteArray::fromStdString(protocol::dumpJson(client.toJson())), "client-installation:user-1");
    EXPECT_EQ(store.load<ClientInstallation>("client-installation:user-1"), client);
}

TEST_F(CredentialStoreTest, RemoveClearsAllThreePlaces) {
    keychain.put(FileBased, kCredentialService, kAccount, kHostJson);
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);
    store.remove(kAccount);
    EXPECT_EQ(keychain.size(), 0u);
    EXPECT_NO_THROW(store.remove(kAccount)) << "removing what is not there succeeds";

    // A failing file-based deletion is ignored.
    keychain.put(Primary, kCredentialService, kAccount, kHostJson);
    // The item sits in the primary place, whose removal succeeds. A failure there, unlike a
    // file-based one, is reported, as the PrimaryRemove case below shows.
    keychain.failNext(Call::Remove, FileBased, keychain::status::ioError);
    EXPECT_NO_THROW(store.remove(kAccount));
    EXPECT_EQ(primary(), std::nullopt);
}

TEST_F(CredentialStoreTest, AccountsAreListedOnceFromAllThreePlaces) {
    keychain.put(Primary, kCredentialService, "b", kHostJson);
    keychain.put(FileBased, kCredentialService, "b", kHostJson);
    keychain.put(FileBased, kLegacyCredentialService, "a", kLegacyJson);
    keychain.put(Primary, "another.service", "c", kHostJson);
    // Account b lies in two places and is listed once, c belongs to another service and is left
    // out, and a comes first although it is in the oldest place.
    EXPECT_EQ(store.accounts(), (QStringList{"a", "b"}));
}

TEST_F(CredentialStoreTest, AFailedMigrationWriteStillServesTheRecord) {
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);
    // Saving tries an update before an add, so failing the update stops the copy. The record is
    // returned all the same, and since the failure is spent after one call, the second load makes
    // the copy.
    keychain.failNext(Call::Update, Primary, keychain::status::interactionNotAllowed);
    EXPECT_EQ(load()->credential, "cred-old");
    EXPECT_EQ(primary(), std::nullopt);

    EXPECT_EQ(load()->credential, "cred-old");
    EXPECT_EQ(primary(), kLegacyJson) << "the next load copies it";
}

TEST_F(CredentialStoreTest, BytesThatAreNotTheRecordFailWithTheReadersErrorAndWriteNothing) {
    // The hostDeviceId is absent, so the item is found but cannot be read. Falling back to the
    // good legacy item would hide the damaged primary one.
    keychain.put(Primary, kCredentialService, kAccount, R"({"credential":"c"})");
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);
    EXPECT_THROW(load(), protocol::DecodingError) << "the older places are not consulted";

    keychain.put(Primary, kCredentialService, "other", "");
    keychain.put(FileBased, kCredentialService, "legacy-broken", "not json");
    // Decoding comes before the copy, so broken bytes in an older place are not carried over to
    // the primary one.
    EXPECT_THROW(store.load<HostInstallation>("legacy-broken"), protocol::DecodingError);
    EXPECT_EQ(keychain.item(Primary, kCredentialService, "legacy-broken"), std::nullopt);
    EXPECT_EQ(keychain.writes(), 0);
}

struct FailureCase {
    const char *name;
    Call call;
    keychain::KeychainPlace place;
    std::int32_t status;
    const char *text;
};

class CredentialStoreFailure : public CredentialStoreTest, public testing::WithParamInterface<FailureCase> {
protected:
    void run() {
        switch (GetParam().call) {
        case Call::Read: load(); break;
        // Both calls are reached through save(): it updates first and adds when there is no item
        // to update, which is the case here because the primary place is empty.
        case Call::Update:
        case Call::Add: store.save(kHostJson, kAccount); break;
        case Call::Remove: store.remove(kAccount); break;
        case Call::Accounts: store.accounts(); break;
        }
    }
};

TEST_P(CredentialStoreFailure, ReportsTheStatusAndStops) {
    const auto &c = GetParam();
    // A good legacy record is within reach: if a failed primary read were taken for a miss, load()
    // would copy this one and the check on primary() would fail.
    keychain.put(FileBased, kLegacyCredentialService, kAccount, kLegacyJson);
    keychain.failNext(c.call, c.place, c.status);
    try {
        run();
        FAIL() << "no error";
    } catch (const CredentialStoreError &e) {
        EXPECT_EQ(e.status(), c.status);
        EXPECT_EQ(e.userText(), QString::fromUtf8(c.text));
    }
    EXPECT_EQ(primary(), std::nullopt) << "no fallback, no add after a failed update";
    // For PrimaryRemove this also shows the order: the primary deletion goes first, and its
    // failure leaves the legacy item alone.
    EXPECT_EQ(keychain.item(FileBased, kLegacyCredentialService, kAccount), kLegacyJson);
}

// The text is made of a verb for the failed call, the status and the message for that status.
// Status -12345 has no message of its own, so it ends in the general "Keychain error".
INSTANTIATE_TEST_SUITE_P(
    Keychain, CredentialStoreFailure,
    testing::Values(
        FailureCase{"LockedPrimaryRead", Call::Read, Primary, -25308,
                    "Unable to read saved device credentials (-25308): The keychain is locked or unavailable, and "
                    "user interaction is not allowed."},
        FailureCase{"FileBasedReadWithoutMessage", Call::Read, FileBased, -12345,
                    "Unable to read saved device credentials (-12345): Keychain error"},
        FailureCase{"Update", Call::Update, Primary, -25293,
                    "Unable to update saved device credentials (-25293): The keychain password is not correct."},
        FailureCase{"Add", Call::Add, Primary, -36,
                    "Unable to save saved device credentials (-36): The keychain could not be read or written."},
        FailureCase{"PrimaryRemove", Call::Remove, Primary, -25308,
                    "Unable to remove saved device credentials (-25308): The keychain is locked or unavailable, and "
                    "user interaction is not allowed."},
        FailureCase{"FileBasedList", Call::Accounts, FileBased, -36,
                    "Unable to list saved device credentials (-36): The keychain could not be read or written."}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::account

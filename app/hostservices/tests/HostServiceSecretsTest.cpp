/*
 * Checks where the host service's secrets come from and what is stored or deleted on the way. An
 * in-memory keychain, a legacy file, a control-plane database and a predictable random source are
 * the inputs that a case can set. After the resolution the returned record is compared with the
 * keychain's content, the number of writes and the presence of the legacy file. The last group
 * tests the conversion of random bytes to hex on its own.
 */
#include "hostservices/HostServiceSecrets.h"

#include "HostDataFiles.h"
#include "hostservices/HostServiceSupervisorError.h"
#include "keychain/testing/InMemoryKeychain.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

namespace tolvan::hostservices {
namespace {

using keychain::InMemoryKeychain;
using enum keychain::KeychainPlace;
using Call = InMemoryKeychain::Call;
using Kinds = std::optional<std::vector<std::string>>;

// Bytes 1, 2, 3, ... across every draw, so that each draw differs.
struct CountingRandom {
    // Shared by copies of the functor, so the sequence goes on instead of restarting when the
    // source is copied. The pointer also lets the const call operator advance the count.
    std::shared_ptr<int> next = std::make_shared<int>(0);
    int operator()(std::span<std::uint8_t> bytes) const {
        for (auto &b : bytes) b = static_cast<std::uint8_t>(++*next);
        // Zero reports success; NewSecretsAreUsedOnlyOnceStored uses a source that returns EIO
        // instead.
        return 0;
    }
};

// Both long values have exactly 32 characters. kShortSecret has 31 in one of them and is refused,
// so the two records mark the limit from both sides.
const std::string kValidLegacy = R"({"apiKey":"tk_legacy","apiSecret":")" + std::string(32, 's') +
                                 R"(","pairingKey":")" + std::string(32, 'p') + R"("})";

class SecretsFixture : public testing::Test {
protected:
    InMemoryKeychain keychain;
    // Declared after `keychain`, which it is built from, since members are initialised in order of
    // declaration.
    account::CredentialStore store{keychain, account::kCredentialService, account::kLegacyCredentialService};
    TemporaryHome home;
    std::string data = home.path() + "/TolvanRemoteHostServices";
    std::string legacyFile = data + "/legacy-host-service-secrets.json";
    // Not const, so that a test can put a failing source in its place before it calls resolve().
    account::SecureRandom random = CountingRandom();

    SecretsFixture() { std::filesystem::create_directories(data); }
    HostServiceSecrets resolve() { return resolveHostServiceSecrets(store, QString::fromStdString(data), random); }
    // Asks the keychain directly and not through `store`, so the checks see what was really
    // written.
    std::optional<QByteArray> storedBytes() const {
        return keychain.item(Primary, account::kCredentialService, kHostServiceSecretsAccount);
    }
    std::optional<HostServiceSecrets> stored() const {
        const auto bytes = storedBytes();
        if (!bytes) return std::nullopt;
        return HostServiceSecrets::fromJson(protocol::parseJson(bytes->toStdString()), {});
    }
    // The failure's text, or none when it resolved.
    std::optional<std::string> failure() {
        // Catches the common base class, because the expected texts tell of keychain, JSON and
        // record errors alike.
        try {
            resolve();
            return std::nullopt;
        } catch (const std::exception &e) {
            return e.what();
        }
    }
};

enum class Outcome { storedRecord, legacyRecord, newRecord, failure };

struct SecretsCase {
    const char *name;
    const char *stored;     // the keychain's record, or nullptr
    std::int32_t readStatus;  // injected into the keychain read; 0: none
    // Unlike for makeDatabase, std::nullopt means that no file is made, so a database without a
    // `devices` table cannot be described here.
    Kinds hostDatabase;     // the control plane's devices; std::nullopt: no database file
    const char *legacy;     // the legacy file, or nullptr
    Outcome outcome;
    const char *error = "";
    friend void PrintTo(const SecretsCase &c, std::ostream *os) { *os << c.name; }
};

class SecretResolution : public SecretsFixture, public testing::WithParamInterface<SecretsCase> {};

TEST_P(SecretResolution, FollowsTheKeychainThenTheLegacyFileThenNewValues) {
    const auto &c = GetParam();
    if (c.stored) keychain.put(Primary, account::kCredentialService, kHostServiceSecretsAccount, c.stored);
    if (c.readStatus) keychain.failNext(Call::Read, Primary, c.readStatus);
    if (c.hostDatabase) makeDatabase(data + "/control-plane.sqlite3", c.hostDatabase);
    if (c.legacy) writeBytes(legacyFile, c.legacy);
    // Counted after the set-up, so that storing the case's own record is not taken for a write of
    // the resolution.
    const int writesBefore = keychain.writes();

    if (c.outcome == Outcome::failure) {
        EXPECT_EQ(failure(), std::string(c.error));
        EXPECT_EQ(keychain.writes(), writesBefore) << "nothing stored";
        EXPECT_EQ(fileExists(legacyFile), c.legacy != nullptr);
        // Must return here: the resolve() below would throw again, this time outside the helper
        // that catches it.
        return;
    }
    const HostServiceSecrets secrets = resolve();
    switch (c.outcome) {
        case Outcome::storedRecord:
            EXPECT_EQ(secrets, (HostServiceSecrets{"odd", "s", "p"})) << "used unchecked";
            EXPECT_EQ(keychain.writes(), writesBefore);
            EXPECT_EQ(fileExists(legacyFile), c.legacy != nullptr) << "the legacy file is left alone";
            break;
        case Outcome::legacyRecord:
            EXPECT_EQ(secrets, (HostServiceSecrets{"tk_legacy", std::string(32, 's'), std::string(32, 'p')}));
            EXPECT_EQ(stored(), secrets);
            // The file may go only because the record is in the keychain by now, as the comparison
            // above has shown.
            EXPECT_FALSE(fileExists(legacyFile));
            break;
        case Outcome::newRecord:
            // Two digits stand for one byte, so the key has 12 random bytes after its prefix, and
            // the two secrets have 32 bytes each.
            EXPECT_TRUE(std::regex_match(secrets.apiKey, std::regex("tk_[0-9a-f]{24}"))) << secrets.apiKey;
            EXPECT_TRUE(std::regex_match(secrets.apiSecret, std::regex("[0-9a-f]{64}")));
            EXPECT_TRUE(std::regex_match(secrets.pairingKey, std::regex("[0-9a-f]{64}")));
            // The counting source gives other bytes at the next draw, so equal values would mean
            // that one draw served for both.
            EXPECT_NE(secrets.apiSecret, secrets.pairingKey);
            EXPECT_EQ(stored(), secrets);
            // Comparing raw bytes fixes the order of the members and the absence of white space,
            // which the parsed comparison above cannot see.
            EXPECT_EQ(storedBytes(), QByteArray::fromStdString(R"({"apiKey":")" + secrets.apiKey + R"(","apiSecret":")" +
                                                               secrets.apiSecret + R"(","pairingKey":")" +
                                                               secrets.pairingKey + R"("})"));
            break;
        case Outcome::failure:
            break;
    }
}

// The host is in the second row, so a check that looked only at the first device would miss it.
const Kinds kHost = std::vector<std::string>{"client", "host"};
const Kinds kClients = std::vector<std::string>{"client"};
// Would be refused as a legacy record: there is no tk_ prefix and both secrets have one character.
// From the keychain it is used all the same, and the unknown member is ignored.
constexpr const char *kOdd = R"({"apiKey":"odd","apiSecret":"s","pairingKey":"p","more":1})";
constexpr const char *kLocked = "Unable to read saved device credentials (-25308): The keychain is locked or unavailable, and user interaction is not allowed.";
constexpr const char *kInvalid = "The Host service returned an invalid response.";
const std::string kShortSecret = R"({"apiKey":"tk_x","apiSecret":")" + std::string(31, 's') + R"(","pairingKey":")" +
                                 std::string(32, 'p') + R"("})";
// Both secrets are long enough here, so only the prefix can cause the refusal.
const std::string kNoPrefix = R"({"apiKey":"xx_legacy","apiSecret":")" + std::string(32, 's') +
                              R"(","pairingKey":")" + std::string(32, 'p') + R"("})";

// A legacy file that is refused ends in an error and not in new secrets, so it stays in place. For
// a failing keychain the status matters too: with a host in the database, -25308 and -25293 let
// the resolution go on, with the legacy file used first when there is one, while -36 is still
// reported.
INSTANTIATE_TEST_SUITE_P(Cases, SecretResolution, testing::Values(
    SecretsCase{"StoredRecordAsItIs", kOdd, 0, kHost, kValidLegacy.c_str(), Outcome::storedRecord},
    SecretsCase{"NothingStored", nullptr, 0, std::nullopt, nullptr, Outcome::newRecord},
    SecretsCase{"LegacyFile", nullptr, 0, std::nullopt, kValidLegacy.c_str(), Outcome::legacyRecord},
    SecretsCase{"LegacySecretTooShort", nullptr, 0, std::nullopt, kShortSecret.c_str(), Outcome::failure, kInvalid},
    SecretsCase{"LegacyKeyWithoutPrefix", nullptr, 0, std::nullopt, kNoPrefix.c_str(), Outcome::failure, kInvalid},
    SecretsCase{"LegacyFileNotARecord", nullptr, 0, std::nullopt, R"({"apiKey":"tk_x","apiSecret":"s"})",
                Outcome::failure, "pairingKey: No value associated with key \"pairingKey\"."},
    SecretsCase{"StoredRecordUnreadable", "{\"apiKey\":1}", 0, kHost, nullptr, Outcome::failure,
                "apiKey: Expected to decode String but found a number instead."},
    // A keychain that cannot be read now: only a database with a host lets new keys replace it.
    SecretsCase{"LockedWithoutDatabase", nullptr, -25308, std::nullopt, nullptr, Outcome::failure, kLocked},
    SecretsCase{"LockedWithoutHost", kOdd, -25308, kClients, nullptr, Outcome::failure, kLocked},
    SecretsCase{"AuthFailedWithHost", kOdd, -25293, kHost, nullptr, Outcome::newRecord},
    SecretsCase{"LockedWithHostAndLegacyFile", kOdd, -25308, kHost, kValidLegacy.c_str(), Outcome::legacyRecord},
    SecretsCase{"OtherReadFailureWithHost", kOdd, -36, kHost, nullptr, Outcome::failure,
                "Unable to read saved device credentials (-36): The keychain could not be read or written."}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(SecretsFixture, NewSecretsAreUsedOnlyOnceStored) {
    // Values that could not be saved must not be handed out: the next launch would draw others,
    // and the two runs would not share their secrets.
    keychain.failNext(Call::Add, Primary, -36);
    EXPECT_EQ(failure(), "Unable to save saved device credentials (-36): The keychain could not be read or written.");
    EXPECT_EQ(storedBytes(), std::nullopt);

    // Fills nothing and reports an error, so the bytes must not be turned into secrets or stored.
    random = [](std::span<std::uint8_t>) { return EIO; };
    EXPECT_EQ(failure(), "Could not create Host service credentials.");
    EXPECT_EQ(storedBytes(), std::nullopt);
}

TEST_F(SecretsFixture, ALegacyRecordThatCannotBeStoredStaysInItsFile) {
    writeBytes(legacyFile, kValidLegacy);
    // Hits a single add. The first call fails and keeps the file; the second one stores the record
    // and may then delete it.
    keychain.failNext(Call::Add, Primary, -36);
    EXPECT_TRUE(failure().has_value());
    EXPECT_TRUE(fileExists(legacyFile));
    EXPECT_EQ(resolve().apiKey, "tk_legacy") << "the next launch imports it";
    EXPECT_FALSE(fileExists(legacyFile));
}

struct HexCase {
    const char *name;
    std::vector<std::uint8_t> bytes;
    const char *text;
    friend void PrintTo(const HexCase &c, std::ostream *os) { *os << c.name; }
};

class RandomHex : public testing::TestWithParam<HexCase> {};

TEST_P(RandomHex, WritesEachByteAsTwoLowerCaseDigitsInOrder) {
    const auto &c = GetParam();
    const account::SecureRandom source = [&](std::span<std::uint8_t> out) {
        // Copies all the case's bytes at each call, so it relies on randomHex asking for the whole
        // length in one draw.
        std::copy(c.bytes.begin(), c.bytes.end(), out.begin());
        return 0;
    };
    EXPECT_EQ(randomHex(source, c.bytes.size()), c.text);
}

// 0x0f must become "0f", with its leading zero, and not "f" or "f0"; the empty case must give an
// empty text.
INSTANTIATE_TEST_SUITE_P(Bytes, RandomHex, testing::Values(
    HexCase{"None", {}, ""},
    HexCase{"HighDigitFirst", {0x0f, 0xa0}, "0fa0"},
    HexCase{"Extremes", {0x00, 0xff, 0x9b}, "00ff9b"}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::hostservices

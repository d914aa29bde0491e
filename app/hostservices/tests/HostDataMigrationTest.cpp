/*
 * Runs the host data migration on real SQLite files in a temporary home and checks what lies where
 * afterwards. A case sets up a former database, a target and perhaps a leftover snapshot, then
 * compares bytes, device counts and the file mode. Further tests cover a second run, a copy that
 * cannot be made, and the errors that counting gives for a missing or foreign file.
 */
#include "hostservices/HostDataMigration.h"

#include "HostDataFiles.h"
#include "hostservices/HostDataMigrationError.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace tolvan::hostservices {
namespace {

using Kinds = std::optional<std::vector<std::string>>;
// Needed because std::nullopt already stands for a database without a `devices` table. It is
// recognised by its value and must be tested for before makeDatabase, which would take it as a
// device of the kind "no database".
const Kinds kNoDatabase = std::vector<std::string>{"no database"};  // marker: no file at all

// A starting state and its expected end. The cases with an `error` have `copied` false, so the
// target is checked to be unchanged after a failure as well.
struct MigrationCase {
    const char *name;
    bool formerDirectory;
    Kinds former;  // kNoDatabase: the folder only
    Kinds target;  // kNoDatabase: none
    bool snapshotLeft;
    bool copied;
    const char *error;  // nullptr: none
    friend void PrintTo(const MigrationCase &c, std::ostream *os) { *os << c.name; }
};

class Migration : public testing::TestWithParam<MigrationCase> {
protected:
    TemporaryHome home;
    std::string data = home.path() + "/.local/share/TolvanRemoteHostServices";
    std::string former = home.path() + "/Library/Containers/com.dovrel.tolvanremote/Data/Library/Application Support/"
                                       "TolvanRemoteHostServices";
    std::string target = data + "/control-plane.sqlite3";
    std::string formerDatabase = former + "/control-plane.sqlite3";
    // Lies beside the target, so renaming it into place stays within one directory.
    std::string snapshot = data + "/control-plane.sqlite3.migrating";

    void migrate() { migrateHostData(QString::fromStdString(data), QString::fromStdString(former)); }
};

TEST_P(Migration, CopiesOnlyAHostIntoAnEmptyDataDirectory) {
    const auto &c = GetParam();
    // The migration does not create this directory itself: without it the snapshot cannot be made,
    // which ACopyThatCannotBeMadeLeavesNoSnapshot checks.
    std::filesystem::create_directories(data);
    if (c.formerDirectory) std::filesystem::create_directories(former);
    if (c.former != kNoDatabase) makeDatabase(formerDatabase, c.former);
    if (c.target != kNoDatabase) makeDatabase(target, c.target);
    if (c.snapshotLeft) writeBytes(snapshot, "half a copy");
    // Taken after the set-up and before the run. An absent file reads as an empty string, so the
    // comparisons below hold for it too.
    const std::string formerBefore = readBytes(formerDatabase);
    const std::string targetBefore = readBytes(target);

    if (c.error) {
        try {
            migrate();
            // Returns from the test at once, so a missing exception does not lead on to the checks
            // below.
            FAIL() << "migrated";
        } catch (const HostDataMigrationError &e) {
            EXPECT_EQ(e.userText(), c.error);
        }
    } else {
        migrate();
    }

    EXPECT_EQ(readBytes(formerDatabase), formerBefore) << "the former database is only read";
    if (c.copied) {
        // The former database has a host and a client. The filter must find 1 and the empty filter
        // 2, which shows that the whole table came over and not just the host's row.
        EXPECT_EQ(countDevices(QString::fromStdString(target), kHostDevicesFilter), 1);
        EXPECT_EQ(countDevices(QString::fromStdString(target), {}), 2);
        EXPECT_EQ(modeOf(target), 0600u);
        EXPECT_FALSE(fileExists(snapshot));
        EXPECT_FALSE(fileExists(snapshot + "-journal"));
    } else {
        EXPECT_EQ(readBytes(target), targetBefore);
        // A run that copies nothing leaves an older snapshot alone, as in
        // LeftoverSnapshotBesideData; a copying run replaces it and uses it up.
        EXPECT_EQ(fileExists(snapshot), c.snapshotLeft);
    }
    // With no former database the run must add nothing to the data directory, not even an empty
    // file.
    if (!c.formerDirectory || c.former == kNoDatabase) {
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(data), {}), c.target == kNoDatabase ? 0 : 1);
    }
}

const Kinds kHostAndClient = std::vector<std::string>{"host", "client"};
const Kinds kClientsOnly = std::vector<std::string>{"client", "client"};
const Kinds kOneClient = std::vector<std::string>{"client"};
const Kinds kNoDevices = std::vector<std::string>{};
// Differs from kNoDevices, whose table exists but is empty: that one counts as 0 devices, this one
// is an error.
const Kinds kNoTable = std::nullopt;

// An empty `devices` table in the target counts as no data and is replaced, while a single client
// there is enough to keep it. The former database is taken only when it has a host among its
// devices.
INSTANTIATE_TEST_SUITE_P(Cases, Migration, testing::Values(
    MigrationCase{"NoFormerDirectory", false, kNoDatabase, kNoDatabase, false, false, nullptr},
    MigrationCase{"NoFormerDatabase", true, kNoDatabase, kNoDatabase, false, false, nullptr},
    MigrationCase{"MissingTarget", true, kHostAndClient, kNoDatabase, false, true, nullptr},
    MigrationCase{"TargetWithoutDevices", true, kHostAndClient, kNoDevices, false, true, nullptr},
    MigrationCase{"TargetWithADevice", true, kHostAndClient, kOneClient, false, false, nullptr},
    MigrationCase{"FormerWithoutHost", true, kClientsOnly, kNoDatabase, false, false, nullptr},
    MigrationCase{"FormerWithoutDevicesTable", true, kNoTable, kNoDatabase, false, false,
                  "Unable to verify existing Host data: no such table: devices"},
    MigrationCase{"TargetWithoutDevicesTable", true, kHostAndClient, kNoTable, false, false,
                  "Unable to verify existing Host data: no such table: devices"},
    // Left by a run that ended between its copy and its rename.
    MigrationCase{"LeftoverSnapshot", true, kHostAndClient, kNoDatabase, true, true, nullptr},
    MigrationCase{"LeftoverSnapshotBesideData", true, kHostAndClient, kOneClient, true, false, nullptr}),
    [](const auto &i) { return std::string(i.param.name); });

TEST_F(Migration, ASecondRunLeavesTheMigratedDataAndNeverReadsTheFormerAgain) {
    makeDatabase(formerDatabase, kHostAndClient);
    std::filesystem::create_directories(data);
    migrate();
    const std::string migrated = readBytes(target);
    // From here on counting devices in the former file would throw, so a run without an exception
    // shows that the filled target alone ended it.
    writeBytes(formerDatabase, "not a database any more");
    EXPECT_NO_THROW(migrate());
    EXPECT_EQ(readBytes(target), migrated);
}

TEST_F(Migration, ACopyThatCannotBeMadeLeavesNoSnapshot) {
    makeDatabase(formerDatabase, kHostAndClient);
    // The data directory is missing, so the snapshot cannot be created.
    try {
        migrate();
        FAIL() << "migrated";
    } catch (const HostDataMigrationError &e) {
        EXPECT_EQ(e.errorCase(), HostDataMigrationError::Case::databaseOpen);
        EXPECT_EQ(e.userText(), "Unable to open existing Host data: unable to open database file");
    }
    EXPECT_FALSE(fileExists(snapshot));
}

struct CountCase {
    const char *name;
    const char *content;  // nullptr: no file
    const char *error;
    friend void PrintTo(const CountCase &c, std::ostream *os) { *os << c.name; }
};

class DeviceCount : public testing::TestWithParam<CountCase> {};

TEST_P(DeviceCount, FailsWithSqlitesMessage) {
    const auto &c = GetParam();
    TemporaryHome home;
    const std::string path = home.path() + "/control-plane.sqlite3";
    if (c.content) writeBytes(path, c.content);
    try {
        countDevices(QString::fromStdString(path), {});
        FAIL() << "counted";
    } catch (const HostDataMigrationError &e) {
        EXPECT_EQ(e.userText(), c.error);
    }
    // sqlite3_open creates a file that is missing. Counting must not, or a mere check would leave
    // an empty database behind.
    EXPECT_EQ(fileExists(path), c.content != nullptr) << "never created";
}

// SQLite opens a file without reading its header, so foreign content shows up only at the first
// query. That is why the second case fails to verify and not to open.
INSTANTIATE_TEST_SUITE_P(Files, DeviceCount, testing::Values(
    CountCase{"Missing", nullptr, "Unable to open existing Host data: unable to open database file"},
    CountCase{"NotADatabase", "plain text, long enough to be read as a database header by SQLite ...........",
              "Unable to verify existing Host data: file is not a database"}),
    [](const auto &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tolvan::hostservices

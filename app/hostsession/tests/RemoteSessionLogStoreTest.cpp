// The local session log: its file, its save rule, its summaries and what it does with a file it
// cannot read.
#include "async/testing/ManualClock.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "log/testing/CapturingLogSink.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tolvan::hostsession {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using Entry = RemoteSessionLogEntry;
using Family = protocol::ControllerDeviceFamily;
using protocol::Uuid;

// Fixed ids, because the golden file and the expected summaries contain them.
const Uuid kSession1 = *Uuid::parse("11111111-1111-4111-8111-111111111111");
const Uuid kSession2 = *Uuid::parse("22222222-2222-4222-8222-222222222222");
const Uuid kDevice = *Uuid::parse("AAAAAAAA-AAAA-4AAA-8AAA-AAAAAAAAAAAA");

// A file that cannot be opened gives empty bytes, the same as an empty file.
QByteArray readFile(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}
void writeFile(const QString &path, const QByteArray &bytes) {
    // The log's folder does not exist yet in a fresh temporary directory, and QFile does not
    // create folders.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    // A failed ASSERT leaves this helper but not the test that called it, which goes on and is
    // reported as failed.
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}
QByteArray golden(const char *name) { return readFile(QStringLiteral(TOLVAN_LOG_TEST_DATA "/") + QLatin1String(name)); }

class RemoteSessionLogStoreTest : public ::testing::Test {
protected:
    Entry::Date at(double referenceSeconds) const { return Entry::fromReferenceSeconds(referenceSeconds); }
    // Stores opened in one test share the path and the clock, so a second one reads what the first
    // has saved.
    std::unique_ptr<RemoteSessionLogStore> open() {
        return std::make_unique<RemoteSessionLogStore>(path, clock);
    }
    // Activity at the clock's time, as the session's receipts record it.
    void activity(RemoteSessionLogStore &store, const Uuid &session, host::ConnectedHostDevice device) {
        store.recordActivity(session, device, clock.wallTime());
        // Waits for the save, if there was one, so that the file can be looked at as soon as this
        // returns.
        store.waitForSaves();
    }
    QByteArray onDisk(RemoteSessionLogStore &store) {
        store.waitForSaves();
        return readFile(path);
    }
    // Counts changes of the file between calls, not writes: two saves since the last call count as
    // one, and a save of the same bytes as none. A test therefore has to call it after each step
    // it wants counted. A missing file is taken as empty.
    int saves(RemoteSessionLogStore &store) {
        store.waitForSaves();
        const auto now = QFileInfo(path).exists() ? readFile(path) : QByteArray();
        if (now != m_last) {
            m_last = now;
            ++m_saves;
        }
        return m_saves;
    }

    QTemporaryDir dir;
    // Must stay below dir, as members are initialized in the order of their declaration and the
    // path is made from the directory's.
    QString path = RemoteSessionLogStore::defaultFilePath(dir.path());
    async::ManualClock clock;  // 2026-01-01T00:00:00Z
    host::ConnectedHostDevice ipad{kSession1, kDevice, QStringLiteral("Travel iPad"), Family::iPad};

private:
    QByteArray m_last;
    int m_saves = 0;
};

TEST_F(RemoteSessionLogStoreTest, LivesInTheApplicationsDataFolder) {
    EXPECT_EQ(RemoteSessionLogStore::defaultFilePath(QStringLiteral("/home/ada/.local/share")),
              QStringLiteral("/home/ada/.local/share/com.dovrel.vimbrel/remote-session-log-v1.json"));
}

TEST_F(RemoteSessionLogStoreTest, WritesTheGoldenFile) {
    // The two sessions cover the forms an entry can take: closed and still open, with a device id
    // and without, times with and without a fraction, and a name that is not plain ASCII.
    auto store = open();
    store->recordActivity(kSession1, ipad, at(788918400.25));
    store->recordActivity(kSession1, ipad, at(788918460.5));
    store->endSession(kSession1);
    store->recordActivity(kSession2, {kSession2, std::nullopt, QStringLiteral("Café Mac"), Family::mac}, at(788918500));
    store->updateDevice(kSession2, {kSession2, std::nullopt, QStringLiteral("Café Mac"), Family::mac});
    // Compared byte for byte, so the order of the entries, their keys and the spacing count as
    // well as the values.
    EXPECT_EQ(onDisk(*store), golden("remote-session-log-golden.json"));
}

TEST_F(RemoteSessionLogStoreTest, ReadsTheGoldenFileBack) {
    writeFile(path, golden("remote-session-log-golden.json"));
    const auto store = open();
    const auto &entries = store->entries().value();
    ASSERT_EQ(entries.size(), 2u);
    // The entry the earlier run left open is closed at its last activity.
    EXPECT_EQ(entries[0], (Entry{kSession2, std::nullopt, QStringLiteral("Café Mac"), Family::mac, at(788918500),
                                 at(788918500), at(788918500)}));
    EXPECT_EQ(entries[1], (Entry{kSession1, kDevice, QStringLiteral("Travel iPad"), Family::iPad, at(788918400.25),
                                 at(788918460.5), at(788918460.5)}));
}

TEST_F(RemoteSessionLogStoreTest, TheFirstActivityOpensAnEntryAndSavesAtOnce) {
    auto store = open();
    // Empty until the store has saved for the first time.
    EXPECT_FALSE(store->lastPersistedAt());
    activity(*store, kSession1, ipad);
    ASSERT_EQ(store->entries().value().size(), 1u);
    const auto &entry = store->entries().value()[0];
    EXPECT_EQ(entry.startedAt, clock.wallTime());
    EXPECT_EQ(entry.lastActivityAt, clock.wallTime());
    EXPECT_TRUE(entry.isLive());
    EXPECT_EQ(saves(*store), 1);
    EXPECT_EQ(store->lastPersistedAt(), clock.wallTime());
}

TEST_F(RemoteSessionLogStoreTest, ActivitySavesAtMostEveryFiveSeconds) {
    auto store = open();
    activity(*store, kSession1, ipad);
    EXPECT_EQ(saves(*store), 1);
    // Activity at 1, 2, 3, 4 and then 4.9 s after the first save changes the entry in memory and
    // leaves the file as it was. The one at 5.0 s is saved, so the limit itself already allows a
    // save.
    for (int i = 0; i < 4; ++i) {
        clock.advance(1s);
        activity(*store, kSession1, ipad);
    }
    clock.advance(900ms);  // 4.9 s after the save
    activity(*store, kSession1, ipad);
    EXPECT_EQ(saves(*store), 1);
    clock.advance(100ms);  // 5.0 s
    activity(*store, kSession1, ipad);
    EXPECT_EQ(saves(*store), 2);
    EXPECT_EQ(store->entries().value()[0].lastActivityAt, clock.wallTime());
}

TEST_F(RemoteSessionLogStoreTest, EarlierActivityKeepsTheTimeButTakesTheDevice) {
    auto store = open();
    store->recordActivity(kSession1, ipad, at(1000));
    // This activity is older than the last one recorded, 900 against 1000, so the time stays; the
    // name and the family are taken from it nevertheless.
    store->recordActivity(kSession1, {kSession1, std::nullopt, QStringLiteral("Renamed"), Family::iPhone}, at(900));
    const auto &entry = store->entries().value()[0];
    EXPECT_EQ(entry.lastActivityAt, at(1000));
    EXPECT_EQ(entry.displayName, QStringLiteral("Renamed"));
    EXPECT_EQ(entry.family, Family::iPhone);
    EXPECT_EQ(entry.clientDeviceId, kDevice);  // a device without an id does not erase it
}

TEST_F(RemoteSessionLogStoreTest, EndingClosesAnOpenEntryAtItsLastActivityOnce) {
    auto store = open();
    store->recordActivity(kSession1, ipad, at(1000));
    store->recordActivity(kSession1, ipad, at(1060));
    const auto before = saves(*store);
    // Moves the clock far from the last activity, so that an end taken from the clock could not be
    // mistaken for 1060.
    clock.advance(1h);
    store->endSession(kSession2);  // not in the log
    EXPECT_EQ(saves(*store), before);
    store->endSession(kSession1);
    EXPECT_EQ(saves(*store), before + 1);
    EXPECT_EQ(store->entries().value()[0].endedAt, at(1060));
    store->endSession(kSession1);  // already closed
    EXPECT_EQ(saves(*store), before + 1);
    // Later activity moves the last activity, not the end.
    store->recordActivity(kSession1, ipad, at(2000));
    // 1060 less 1000: the duration of a closed entry runs to its end, although the last activity
    // is now 2000.
    EXPECT_EQ(store->entries().value()[0].duration(), 60.0);
}

TEST_F(RemoteSessionLogStoreTest, AProfileUpdateOfAnUnknownSessionWritesNothing) {
    auto store = open();
    store->updateDevice(kSession1, ipad);
    // Makes sure that the file is missing because nothing was saved, and not because a save is
    // still under way.
    store->waitForSaves();
    EXPECT_FALSE(QFileInfo::exists(path));
    EXPECT_FALSE(store->lastPersistedAt());
}

TEST_F(RemoteSessionLogStoreTest, AnEntryLeftOpenIsClosedAtItsLastActivityAndTheFileRewritten) {
    writeFile(path, R"([{"displayName":"Old","family":"mac","id":"11111111-1111-4111-8111-111111111111",)"
                    R"("lastActivityAt":120.5,"startedAt":100}])");
    auto store = open();
    const auto &entry = store->entries().value().at(0);
    EXPECT_EQ(entry.endedAt, at(120.5));
    EXPECT_FALSE(entry.clientDeviceId);
    // The file is rewritten on opening, yet this stays empty: that save is not counted as one.
    EXPECT_FALSE(store->lastPersistedAt());
    EXPECT_TRUE(onDisk(*store).contains("\"endedAt\": 120.5"));
}

TEST_F(RemoteSessionLogStoreTest, EntriesAreReadNewestFirst) {
    // The file holds the entry that started at 10 before the one that started at 20; the store
    // turns them round.
    writeFile(path, R"([{"displayName":"A","family":"mac","id":"11111111-1111-4111-8111-111111111111",)"
                    R"("lastActivityAt":10,"startedAt":10,"endedAt":10},)"
                    R"({"displayName":"B","family":"mac","id":"22222222-2222-4222-8222-222222222222",)"
                    R"("lastActivityAt":20,"startedAt":20,"endedAt":20}])");
    const auto store = open();
    EXPECT_EQ(store->entries().value().at(0).id, kSession2);
}

// A name for the test and the bytes to put in the file. One bad entry is enough to make the whole
// log unreadable.
struct Unreadable {
    const char *name;
    QByteArray content;
};
class UnreadableLog : public RemoteSessionLogStoreTest, public ::testing::WithParamInterface<Unreadable> {};

TEST_P(UnreadableLog, StartsEmptyAndIsKeptAsideBeforeTheNextSave) {
    // In place before the store is opened, because the complaint is logged while the file is read.
    log::CapturingLogSink logs;
    writeFile(path, GetParam().content);
    auto store = open();
    EXPECT_TRUE(store->entries().value().empty());
    EXPECT_TRUE(logs.contains(QStringLiteral("RemoteSessionLog"), QStringLiteral("Could not read local remote log: ")));
    // The first activity saves at once, and that save has to move the old file out of the way
    // before it writes.
    activity(*store, kSession1, ipad);
    const auto kept = QDir(QFileInfo(path).absolutePath())
                          .entryList({QStringLiteral("remote-session-log-v1.json.unreadable-*")}, QDir::Files);
    ASSERT_EQ(kept.size(), 1);
    // The suffix is the manual clock's time, which makes the name predictable.
    EXPECT_EQ(kept[0], QStringLiteral("remote-session-log-v1.json.unreadable-20260101T000000Z"));
    // What was set aside is the old content unchanged, so nothing the user had is lost.
    EXPECT_EQ(readFile(QFileInfo(path).absolutePath() + QLatin1Char('/') + kept[0]), GetParam().content);
    ASSERT_EQ(open()->entries().value().size(), 1u);  // the new log is readable
}

// From the outside in: text that is not JSON, a required key missing, an unknown family, a date
// that is no number, and a number too large for a date.
INSTANTIATE_TEST_SUITE_P(
    File, UnreadableLog,
    ::testing::Values(
        Unreadable{"NotJson", "{"},
        Unreadable{"MissingDisplayName", R"([{"family":"mac","id":"11111111-1111-4111-8111-111111111111",)"
                                         R"("lastActivityAt":1,"startedAt":1,"endedAt":1}])"},
        Unreadable{"UnknownFamily", R"([{"displayName":"A","family":"android","id":)"
                                    R"("11111111-1111-4111-8111-111111111111","lastActivityAt":1,"startedAt":1}])"},
        Unreadable{"BadDate", R"([{"displayName":"A","family":"mac","id":"11111111-1111-4111-8111-111111111111",)"
                              R"("lastActivityAt":"today","startedAt":1}])"},
        Unreadable{"DateOutOfRange", R"([{"displayName":"A","family":"mac","id":)"
                                     R"("11111111-1111-4111-8111-111111111111","lastActivityAt":1e300,"startedAt":1}])"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(RemoteSessionLogStoreTest, AMissingFileIsAnEmptyLogWithoutAWord) {
    log::CapturingLogSink logs;
    const auto store = open();
    EXPECT_TRUE(store->entries().value().empty());
    // Unlike an unreadable file, a missing one is the normal state of a first run and is not worth
    // a message.
    EXPECT_TRUE(logs.messages(QStringLiteral("RemoteSessionLog")).empty());
}

TEST_F(RemoteSessionLogStoreTest, AFailedSaveIsLoggedAndTheLogKept) {
    log::CapturingLogSink logs;
    // A plain file where the folder belongs makes it impossible to create the log, whatever rights
    // the test runs with.
    writeFile(dir.filePath(QStringLiteral("com.dovrel.vimbrel")), "a file where the folder should be");
    RemoteSessionLogStore store(dir.filePath(QStringLiteral("com.dovrel.vimbrel/remote-session-log-v1.json")), clock);
    activity(store, kSession1, ipad);
    EXPECT_TRUE(logs.contains(QStringLiteral("RemoteSessionLog"), QStringLiteral("Could not save local remote log: ")));
    EXPECT_EQ(store.entries().value().size(), 1u);
    EXPECT_EQ(store.lastPersistedAt(), clock.wallTime());  // the attempt counts
}

TEST_F(RemoteSessionLogStoreTest, DurationsNeverGoNegative) {
    auto store = open();
    store->recordActivity(kSession1, ipad, at(100));
    store->recordActivity(kSession1, ipad, at(160));
    store->endSession(kSession1);
    // The entry ends at 50 but starts at 100, which would make -50 s; it counts as 0, in its own
    // duration and in the total.
    writeFile(path, R"([{"displayName":"A","family":"mac","id":"22222222-2222-4222-8222-222222222222",)"
                    R"("lastActivityAt":50,"startedAt":100,"endedAt":50}])");
    const auto odd = open();
    EXPECT_EQ(odd->entries().value().at(0).duration(), 0.0);
    EXPECT_EQ(odd->totalDuration(), 0.0);
    // The first store goes by its entries in memory, 160 less 100, and does not notice that the
    // file was replaced.
    EXPECT_EQ(store->totalDuration(), 60.0);
}

TEST_F(RemoteSessionLogStoreTest, SummariesGroupByDeviceOrByFamilyAndFoldedName) {
    auto store = open();
    // Takes a single digit, as the id has room for just one more.
    const auto session = [](int n) { return *Uuid::parse("00000000-0000-4000-8000-00000000000" + std::to_string(n)); };
    store->recordActivity(session(1), {session(1), kDevice, QStringLiteral("Old name"), Family::iPad}, at(100));
    store->recordActivity(session(1), {session(1), kDevice, QStringLiteral("Old name"), Family::iPad}, at(130));
    store->recordActivity(session(2), {session(2), kDevice, QStringLiteral("New name"), Family::iPad}, at(200));
    store->recordActivity(session(2), {session(2), kDevice, QStringLiteral("New name"), Family::iPad}, at(210));
    store->recordActivity(session(3), {session(3), std::nullopt, QStringLiteral("Café iPad"), Family::iPad}, at(300));
    store->recordActivity(session(4), {session(4), std::nullopt, QStringLiteral("cafe IPAD"), Family::iPad}, at(400));
    store->recordActivity(session(5), {session(5), std::nullopt, QStringLiteral("cafe IPAD"), Family::mac}, at(50));

    const auto summaries = store->deviceSummaries();
    ASSERT_EQ(summaries.size(), 3u);
    // Sessions 3 and 4 have no device id, so they are matched by family and by the name without
    // accents and case: "Café iPad" and "cafe IPAD" both become "cafe ipad". The name shown is the
    // later session's. With one activity each they last 0 s.
    EXPECT_EQ(summaries[0], (RemoteDeviceLogSummary{QStringLiteral("fallback:iPad:cafe ipad"), QStringLiteral("cafe IPAD"),
                                                    Family::iPad, 2, 0, at(400)}));
    // Sessions 1 and 2 share a device id, so the change of name does not part them: 30 s and 10 s
    // make 40. The time is 200, when the later session started, and not 210, its last activity.
    EXPECT_EQ(summaries[1], (RemoteDeviceLogSummary{QStringLiteral("id:") + QString::fromStdString(kDevice.toString()),
                                                    QStringLiteral("New name"), Family::iPad, 2, 40, at(200)}));
    // The same folded name in another family is a device of its own. It comes last because the
    // summaries run from the newest time to the oldest: 400, 200, 50.
    EXPECT_EQ(summaries[2].id, QStringLiteral("fallback:mac:cafe ipad"));
    EXPECT_EQ(store->totalDuration(), 40.0);
}

}  // namespace
}  // namespace tolvan::hostsession

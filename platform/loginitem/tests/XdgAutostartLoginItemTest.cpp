/*
 * Runs the login item against a temporary directory that stands in for the config folder, the
 * installed program and /proc, so no real session is touched. The item keeps nothing but its
 * settings, so what one call leaves for the next is on disk: registerItem writes the entry, status
 * reads it back and checks the program it names, and unregisterItem deletes it. isRunning reads
 * none of that; it needs only the process folders that a test has made.
 */
#include "loginitem/XdgAutostartLoginItem.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tolvan::loginitem {
namespace {

class LoginItemFixture : public ::testing::Test {
protected:
    // The program must exist with its execute bit before a status can be enabled; the space in its
    // path makes even the default item depend on quoting.
    LoginItemFixture() {
        QDir().mkpath(bundle());
        writeFile(program(), "#!/bin/sh\n");
        QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString bundle() const { return root.filePath("opt/Tolvan Remote.app/Contents/Helpers"); }
    QString program() const { return bundle() + "/Sentrel"; }
    // An empty `executable` means the fixture's program. Each call builds a new item over the same
    // paths, and the fields stand in the order of Settings, as designated initializers must.
    XdgAutostartLoginItem item(QString executable = {}) const {
        return XdgAutostartLoginItem({.autostartDirectory = root.filePath("config/autostart"),
                                      .name = "watchdog",
                                      .title = "Tolvan Remote Watchdog",
                                      .executable = executable.isEmpty() ? program() : executable,
                                      .arguments = {"--watchdog"},
                                      .procRoot = root.filePath("proc"),
                                      .uid = ::getuid()});
    }
    static void writeFile(const QString &path, const QByteArray &text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
        file.write(text);
    }
    // A process of the fake /proc: its exe link and its real user id.
    void addProcess(const QString &pid, const QString &exe, uid_t uid) const {
        const auto dir = root.filePath("proc/" + pid);
        QDir().mkpath(dir);
        // The target need not exist: isRunning compares the link's text, so a dangling link serves
        // as well.
        QFile::link(exe, dir + "/exe");
        // arg() fills all four %1 places with the one uid; isRunning takes the first, the real id.
        writeFile(dir + "/status", QString("Name:\tSentrel\nUid:\t%1\t%1\t%1\t%1\n").arg(uid).toUtf8());
    }

    QTemporaryDir root;
};

TEST_F(LoginItemFixture, StatusFollowsTheEntryAndItsProgram) {
    auto watchdog = item();
    EXPECT_EQ(watchdog.status(), LoginItemStatus::notRegistered);
    watchdog.registerItem();
    EXPECT_EQ(watchdog.status(), LoginItemStatus::enabled);
    QFile::setPermissions(program(), QFile::ReadOwner | QFile::WriteOwner);
    EXPECT_EQ(watchdog.status(), LoginItemStatus::notFound);
    QFile::remove(program());
    EXPECT_EQ(watchdog.status(), LoginItemStatus::notFound);
    watchdog.unregisterItem();
    EXPECT_EQ(watchdog.status(), LoginItemStatus::notRegistered);
    watchdog.unregisterItem();  // nothing left to remove is no failure
}

TEST_F(LoginItemFixture, TheEntryStartsTheProgramWithItsArgumentsWhateverItsPathHolds) {
    // Spaces, quotes, "$", "`", "\" and "%" survive the format's quoting and escaping.
    const auto odd = root.filePath("a \"b\" $c `d` \\e 100%/Sentrel");
    QDir().mkpath(QFileInfo(odd).path());
    writeFile(odd, "#!/bin/sh\n");
    QFile::setPermissions(odd, QFile::ReadOwner | QFile::ExeOwner);
    auto watchdog = item(odd);
    watchdog.registerItem();
    QFile entry(watchdog.entryPath());
    ASSERT_TRUE(entry.open(QIODevice::ReadOnly));
    const auto text = QString::fromUtf8(entry.readAll());
    EXPECT_TRUE(text.startsWith("[Desktop Entry]\nType=Application\n")) << text.toStdString();
    // Each reserved character gains two backslashes, since the quoting's own backslash is doubled
    // again: $c is stored as \\$c, the single backslash before e as four, and 100% as 100%%.
    const auto expected = "Exec=\"" + root.path() + "/a \\\\\"b\\\\\" \\\\$c \\\\`d\\\\` \\\\\\\\e 100%%/Sentrel\" \"--watchdog\"\n";
    EXPECT_TRUE(text.contains(expected)) << text.toStdString();
    EXPECT_EQ(watchdog.status(), LoginItemStatus::enabled);  // read back to the same program
}

TEST_F(LoginItemFixture, RegisteringReplacesALinkAtTheEntrysPlaceWithoutWritingThroughIt) {
    auto watchdog = item();
    QDir().mkpath(root.filePath("config/autostart"));
    writeFile(root.filePath("elsewhere"), "keep");
    ASSERT_TRUE(QFile::link(root.filePath("elsewhere"), watchdog.entryPath()));
    watchdog.registerItem();
    QFile elsewhere(root.filePath("elsewhere"));
    ASSERT_TRUE(elsewhere.open(QIODevice::ReadOnly));
    EXPECT_EQ(elsewhere.readAll(), "keep");
    EXPECT_FALSE(QFileInfo(watchdog.entryPath()).isSymLink());
    EXPECT_EQ(watchdog.status(), LoginItemStatus::enabled);
}

TEST_F(LoginItemFixture, ARegistrationThatCannotBeWrittenFails) {
    // mkpath cannot make config/autostart below a plain file, so registerItem throws before it
    // opens an entry.
    writeFile(root.filePath("config"), "a file where the folder should be");
    EXPECT_THROW(item().registerItem(), LoginItemError);
    EXPECT_EQ(item().status(), LoginItemStatus::notRegistered);
}

struct RunningCase {
    const char *name;
    QString exeSuffix;  // after the program's path
    bool sameUser;
    bool running;
};

class Running : public LoginItemFixture, public ::testing::WithParamInterface<RunningCase> {};

// The self folder matches in both path and user, so the three negative cases hold only while names
// that are no number are passed over.
TEST_P(Running, OnlyThisUsersProcessOfExactlyTheProgramCounts) {
    const auto &c = GetParam();
    addProcess("self", program(), ::getuid());   // not a process id: skipped
    addProcess("17", "/usr/bin/other", ::getuid());
    addProcess("42", program() + c.exeSuffix, c.sameUser ? ::getuid() : ::getuid() + 1);
    EXPECT_EQ(item().isRunning(), c.running);
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, Running,
    ::testing::Values(RunningCase{"ExactPathSameUser", "", true, true},
                      RunningCase{"AnotherUser", "", false, false},
                      RunningCase{"PathWithMoreCharacters", "2", true, false},
                      RunningCase{"DeletedProgram", " (deleted)", true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// No process was added, so the proc folder does not exist and the listing is empty.
TEST_F(LoginItemFixture, NothingRunsWithoutAReadableProcRoot) {
    EXPECT_FALSE(item().isRunning());
}

}  // namespace
}  // namespace tolvan::loginitem

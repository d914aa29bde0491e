#include "power/SystemdInhibitKeepAwake.h"

#include "process/PosixProcessLauncher.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <unistd.h>

#include <optional>
#include <vector>

namespace tolvan::power {
namespace {

// Stand-ins for the three programs: the inhibitor records its arguments and holds on until it is
// ended; the process query prints the pids and exits with the status the test wrote.
class KeepAwakeTest : public ::testing::Test {
protected:
    KeepAwakeTest() {
        write("systemd-inhibit", "#!/bin/sh\necho $$ > '" + path("pid") + "'\necho \"$@\" > '" + path("arguments") +
                                    "'\nexec sleep 30\n");
        write("pgrep", "#!/bin/sh\necho \"$@\" > '" + path("query") + "'\ncat '" + path("pids") +
                           "'\nexit $(cat '" + path("status") + "')\n");
        answerQuery("", 1);
    }

    std::string path(const std::string &name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    void write(const std::string &name, const std::string &text) {
        QFile file(QString::fromStdString(path(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.c_str());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    void answerQuery(const std::string &pids, int status) {
        write("pids", pids);
        write("status", std::to_string(status));
    }
    // The pid of the fake inhibitor that runs now.
    long ownPid() {
        for (int i = 0; i < 100 && read("arguments").empty(); ++i) usleep(20000);
        return std::stol(read("pid"));
    }
    std::string read(const std::string &name) {
        QFile file(QString::fromStdString(path(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString() : "";
    }

    // A process of the fake /proc with its command line.
    void addProcess(long pid, const std::vector<std::string> &arguments) {
        const auto folder = dir.filePath(QString("proc/%1").arg(pid));
        QDir().mkpath(folder);
        std::string cmdline;
        for (const auto &argument : arguments) cmdline += argument + '\0';
        QFile file(folder + "/cmdline");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cmdline.data(), static_cast<qint64>(cmdline.size()));
    }

    QTemporaryDir dir;
    process::PosixProcessLauncher launcher;
    SystemdInhibitKeepAwake keepAwake{launcher, {path("systemd-inhibit"), "/usr/bin/tail", path("pgrep"), path("proc")}};
};

TEST_F(KeepAwakeTest, HoldsTheLockUntilStoppedAndTiedToThisProcess) {
    EXPECT_FALSE(keepAwake.isRunning());
    keepAwake.start();
    EXPECT_TRUE(keepAwake.isRunning());
    ownPid();
    EXPECT_EQ(read("arguments"), "--what=idle:sleep --who=Tolvan Remote --why=Keep Mac Awake is on --mode=block "
                                 "/usr/bin/tail --pid=" + std::to_string(getpid()) + " -f /dev/null");
    keepAwake.stop();
    EXPECT_FALSE(keepAwake.isRunning());
    keepAwake.stop();  // nothing held: nothing to do
}

TEST_F(KeepAwakeTest, AFailedStartKeepsTheRunningProcess) {
    keepAwake.start();
    SystemdInhibitKeepAwake missing(launcher, {path("no-such-program"), "/usr/bin/tail", path("pgrep")});
    EXPECT_THROW(missing.start(), std::system_error);
    EXPECT_FALSE(missing.isRunning());
    EXPECT_TRUE(keepAwake.isRunning());
    keepAwake.stop();
}

TEST_F(KeepAwakeTest, OnlyAnotherInhibitorOfIdleOrSleepCountsAsExternalWithWhomItNames) {
    const std::vector<std::string> sleepFor = {"systemd-inhibit", "--what=sleep", "--who=Backup", "rsync", "--who=x"};
    addProcess(4242, sleepFor);
    addProcess(4243, {"systemd-inhibit", "--what=shutdown:handle-lid-switch", "--who=Updates", "apt"});
    addProcess(4244, {"systemd-inhibit", "sh"});  // the default holds idle and sleep
    // 4245 has no command line to read: another user's, or gone.
    struct Case {
        const char *name;
        bool ownRunning;
        std::string others;
        int status;
        std::optional<ExternalKeepAwake> external;
    };
    const Case cases[] = {
        {"none listed", false, "", 1, std::nullopt},
        {"another, named", false, "4242\n", 0, ExternalKeepAwake{"Backup"}},
        {"only our own", true, "", 0, std::nullopt},
        {"ours and another", true, "4242\n", 0, ExternalKeepAwake{"Backup"}},
        {"one of shutdown only", false, "4243\n", 0, std::nullopt},
        {"one by default, unnamed", false, "4244\n", 0, ExternalKeepAwake{""}},
        {"an unreadable one", false, "4245\n", 0, ExternalKeepAwake{""}},
        {"a named one wins over an unnamed one", false, "4245\n4242\n", 0, ExternalKeepAwake{"Backup"}},
        {"query failed", false, "4242\n", 2, std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownRunning) keepAwake.start();
        std::string pids = c.others;
        if (c.ownRunning) pids += std::to_string(ownPid()) + "\n";
        answerQuery(pids, c.status);
        EXPECT_EQ(keepAwake.findExternal(), c.external);
        EXPECT_EQ(read("query"), "-x systemd-inhibit");
        keepAwake.stop();
        QFile::remove(QString::fromStdString(path("arguments")));
    }
}

// Whether the process exists and is no zombie.
bool alive(long pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const auto text = stat.readAll();
    const auto close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The lock's holder started by an application that is then killed: the real "tail --pid" under a
// stand-in inhibitor that runs its command as itself ends with the application.
TEST_F(KeepAwakeTest, TheLockEndsWithTheApplicationHoweverItEnds) {
    write("inhibit-exec", "#!/bin/sh\necho $$ > '" + path("held") + "'\nshift 4\nexec \"$@\"\n");
    QProcess application;
    application.setProgram(QString::fromStdString(TOLVAN_KEEP_AWAKE_APPLICATION));
    application.setArguments({QString::fromStdString(path("inhibit-exec"))});
    application.start();
    ASSERT_TRUE(application.waitForStarted());
    ASSERT_TRUE(application.waitForReadyRead(30000));
    ASSERT_EQ(application.readLine().trimmed(), "holding");
    for (int i = 0; i < 1500 && read("held").empty(); ++i) usleep(20000);
    const long held = std::stol(read("held"));
    EXPECT_TRUE(alive(held));
    application.kill();  // SIGKILL: nothing of the application's own runs at its end
    application.waitForFinished();
    for (int i = 0; i < 1500 && alive(held); ++i) usleep(20000);  // tail looks once a second
    EXPECT_FALSE(alive(held));
}

}  // namespace
}  // namespace tolvan::power

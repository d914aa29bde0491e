/*
 * Checks the keep-awake process against real child processes but with shell scripts in place of
 * systemd-inhibit and a temporary folder in place of /proc. The scripts write their pid and
 * arguments to files in that folder, which the tests poll, since a started script runs alongside
 * the test. One test lists fake processes and compares what findExternal() makes of them; the last
 * one kills a whole helper application and watches the process it had started.
 */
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

// A stand-in for the inhibitor, which records its arguments and holds on until it is ended, and a
// fake /proc.
class KeepAwakeTest : public ::testing::Test {
protected:
    // The pid is written before the arguments, so whoever sees arguments can rely on the pid.
    // "exec" keeps the shell's pid for the sleep, so the recorded pid stays right and a signal to
    // it ends the sleep itself.
    KeepAwakeTest() {
        write("systemd-inhibit", "#!/bin/sh\necho $$ > '" + path("pid") + "'\necho \"$@\" > '" + path("arguments") +
                                    "'\nexec sleep 30\n");
    }

    std::string path(const std::string &name) const { return dir.filePath(QString::fromStdString(name)).toStdString(); }
    void write(const std::string &name, const std::string &text) {
        QFile file(QString::fromStdString(path(name)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.c_str());
        file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The pid of the fake inhibitor that runs now.
    long ownPid() {
        // Waits up to 100 times 20 ms, two seconds, for the script; without a pid by then
        // std::stol throws and the test fails.
        for (int i = 0; i < 100 && read("arguments").empty(); ++i) usleep(20000);
        return std::stol(read("pid"));
    }
    std::string read(const std::string &name) {
        QFile file(QString::fromStdString(path(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed().toStdString() : "";
    }

    // A process of the fake /proc with its name and, unless none, its command line.
    void addProcess(long pid, const std::string &name, const std::optional<std::vector<std::string>> &arguments) {
        const auto folder = dir.filePath(QString("proc/%1").arg(pid));
        QDir().mkpath(folder);
        QFile comm(folder + "/comm");
        ASSERT_TRUE(comm.open(QIODevice::WriteOnly));
        comm.write((name + "\n").c_str());
        // Without a cmdline file the process counts as unreadable, which is different from one
        // with an empty command line.
        if (!arguments) return;
        std::string cmdline;
        // Each argument ends in a NUL as in the real /proc. The write below therefore passes the
        // size, as a C string would stop after the first argument.
        for (const auto &argument : *arguments) cmdline += argument + '\0';
        QFile file(folder + "/cmdline");
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(cmdline.data(), static_cast<qint64>(cmdline.size()));
    }
    void removeProcess(long pid) { QDir(dir.filePath(QString("proc/%1").arg(pid))).removeRecursively(); }

    // The order matters: keepAwake's initializer calls path(), which needs dir, and keeps a
    // reference to the launcher, which must be destroyed after it.
    QTemporaryDir dir;
    process::PosixProcessLauncher launcher;
    SystemdInhibitKeepAwake keepAwake{launcher, {path("systemd-inhibit"), "/usr/bin/tail", path("proc")}};
};

TEST_F(KeepAwakeTest, HoldsTheLockUntilStoppedAndTiedToThisProcess) {
    EXPECT_FALSE(keepAwake.isRunning());
    keepAwake.start();
    EXPECT_TRUE(keepAwake.isRunning());
    // Called only for its wait: the arguments can be read once the script has written them.
    ownPid();
    // The script's echo joins the arguments with spaces, so the name and the reason appear without
    // quotes. The pid is the test's own, because start() runs in this process.
    EXPECT_EQ(read("arguments"), "--what=idle:sleep --who=Tolvan Remote --why=Keep Mac Awake is on --mode=block "
                                 "/usr/bin/tail --pid=" + std::to_string(getpid()) + " -f /dev/null");
    keepAwake.stop();
    EXPECT_FALSE(keepAwake.isRunning());
    keepAwake.stop();  // nothing held: nothing to do
}

TEST_F(KeepAwakeTest, AFailedStartKeepsTheRunningProcess) {
    keepAwake.start();
    SystemdInhibitKeepAwake missing(launcher, {path("no-such-program"), "/usr/bin/tail", path("proc")});
    // The launcher throws before start() stores a process, so `missing` holds none afterwards.
    EXPECT_THROW(missing.start(), std::system_error);
    EXPECT_FALSE(missing.isRunning());
    EXPECT_TRUE(keepAwake.isRunning());
    keepAwake.stop();
}

TEST_F(KeepAwakeTest, OnlyAnotherInhibitorOfIdleOrSleepCountsAsExternalWithWhomItNames) {
    using Arguments = std::optional<std::vector<std::string>>;
    // The second "--who" belongs to rsync: parsing ends at the first argument that does not begin
    // with "--", so the name stays "Backup".
    const Arguments sleepFor =
        std::vector<std::string>{"systemd-inhibit", "--what=sleep", "--who=Backup", "rsync", "--who=x"};
    // Searched as ":shutdown:handle-lid-switch:", which contains neither ":idle:" nor ":sleep:".
    const Arguments shutdownOnly =
        std::vector<std::string>{"systemd-inhibit", "--what=shutdown:handle-lid-switch", "--who=Updates", "apt"};
    const Arguments byDefault = std::vector<std::string>{"systemd-inhibit", "sh"};  // holds idle and sleep
    struct Process {
        long pid;
        std::string name;
        Arguments arguments;  // none: its command line cannot be read (another user's, or gone)
    };
    struct Case {
        const char *name;
        bool ownRunning;
        std::vector<Process> others;
        std::optional<ExternalKeepAwake> external;
    };
    // An empty name means that an inhibitor was found but not for whom, while nullopt means that
    // none was found. The order in which the folder lists processes does not matter to the case
    // with two: a named find replaces an unnamed one and is then kept.
    const Case cases[] = {
        {"none there", false, {}, std::nullopt},
        {"another, named", false, {{4242, "systemd-inhibit", sleepFor}}, ExternalKeepAwake{"Backup"}},
        {"only our own", true, {}, std::nullopt},
        {"ours and another", true, {{4242, "systemd-inhibit", sleepFor}}, ExternalKeepAwake{"Backup"}},
        {"one of shutdown only", false, {{4243, "systemd-inhibit", shutdownOnly}}, std::nullopt},
        {"one by default, unnamed", false, {{4244, "systemd-inhibit", byDefault}}, ExternalKeepAwake{""}},
        {"an unreadable one", false, {{4245, "systemd-inhibit", std::nullopt}}, ExternalKeepAwake{""}},
        {"a named one wins over an unnamed one",
         false,
         {{4245, "systemd-inhibit", std::nullopt}, {4242, "systemd-inhibit", sleepFor}},
         ExternalKeepAwake{"Backup"}},
        {"another program with the same command line", false, {{4246, "rsync", sleepFor}}, std::nullopt},
        {"a name that only begins so", false, {{4247, "systemd-inhibi", sleepFor}}, std::nullopt},
    };
    QDir().mkpath(dir.filePath("proc"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        long own = 0;
        if (c.ownRunning) {
            keepAwake.start();
            own = ownPid();
            // Without "--what" this entry counts as holding idle and sleep, so only the comparison
            // of pids keeps it from being reported as "Tolvan Remote".
            addProcess(own, "systemd-inhibit", std::vector<std::string>{"systemd-inhibit", "--who=Tolvan Remote"});
        }
        for (const auto &process : c.others) addProcess(process.pid, process.name, process.arguments);
        EXPECT_EQ(keepAwake.findExternal(), c.external);
        keepAwake.stop();
        for (const auto &process : c.others) removeProcess(process.pid);
        if (own) removeProcess(own);
        // Otherwise ownPid() in the next case would find the old arguments at once and could read
        // the previous script's pid.
        QFile::remove(QString::fromStdString(path("arguments")));
    }
}

// Whether the process exists and is no zombie.
bool alive(long pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return false;
    const auto text = stat.readAll();
    // The name in parentheses may itself contain spaces or parentheses, so the last one counts. In
    // "4242 (tail) S" it is at index 10 and the state at 12.
    const auto close = text.lastIndexOf(')');
    return close > 0 && close + 2 < text.size() && text[close + 2] != 'Z';
}

// The lock's holder started by an application that is then killed: the real "tail --pid" under a
// stand-in inhibitor that runs its command as itself ends with the application.
TEST_F(KeepAwakeTest, TheLockEndsWithTheApplicationHoweverItEnds) {
    // "shift 4" drops --what, --who, --why and --mode, which leaves the tail command. As exec
    // keeps the pid, the one in "held" is tail's.
    write("inhibit-exec", "#!/bin/sh\necho $$ > '" + path("held") + "'\nshift 4\nexec \"$@\"\n");
    QProcess application;
    application.setProgram(QString::fromStdString(TOLVAN_KEEP_AWAKE_APPLICATION));
    application.setArguments({QString::fromStdString(path("inhibit-exec"))});
    application.start();
    ASSERT_TRUE(application.waitForStarted());
    ASSERT_TRUE(application.waitForReadyRead(30000));
    ASSERT_EQ(application.readLine().trimmed(), "holding");
    // "holding" only tells that start() returned; the script may not have written its pid yet.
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

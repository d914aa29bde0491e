#include "power/SystemdInhibitKeepAwake.h"

#include "process/PosixProcessLauncher.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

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

    QTemporaryDir dir;
    process::PosixProcessLauncher launcher;
    SystemdInhibitKeepAwake keepAwake{launcher, {path("systemd-inhibit"), "/usr/bin/tail", path("pgrep")}};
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

TEST_F(KeepAwakeTest, OnlyAnotherProcessCountsAsExternal) {
    struct Case {
        const char *name;
        bool ownRunning;
        bool listOwn;
        std::string others;
        int status;
        bool external;
    };
    const Case cases[] = {
        {"none listed", false, false, "", 1, false},
        {"another one", false, false, "4242\n", 0, true},
        {"only our own", true, true, "", 0, false},
        {"ours and another", true, true, "4242\n", 0, true},
        {"query failed", false, false, "4242\n", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.ownRunning) keepAwake.start();
        std::string pids = c.others;
        if (c.listOwn) {
            pids += std::to_string(ownPid()) + "\n";
        }
        answerQuery(pids, c.status);
        EXPECT_EQ(keepAwake.isExternalRunning(), c.external);
        EXPECT_EQ(read("query"), "-x systemd-inhibit");
        keepAwake.stop();
        QFile::remove(QString::fromStdString(path("arguments")));
    }
}

}  // namespace
}  // namespace tolvan::power

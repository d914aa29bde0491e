// The session's permissions and the login watchdog's registration, over a fake probe, the real
// autostart entry in a temporary config folder and a fake /proc.
#include "shell/X11SessionPermissions.h"

#include "defaults/testing/InMemoryDefaults.h"
#include "loginitem/XdgAutostartLoginItem.h"
#include "permissions/testing/FakePermissionProbe.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <unistd.h>

namespace tolvan::shell {
namespace {

using loginitem::LoginItemStatus;
using protocol::PermissionState;

class PermissionsFixture : public ::testing::Test {
protected:
    PermissionsFixture() { installWatchdog(); }

    QString installed() const { return root.filePath("opt/Tolvan Remote.app"); }
    QString watchdogProgram() const { return installed() + "/Contents/Helpers/Sentrel"; }
    QString entry() const { return root.filePath("config/autostart/com.dovrel.tolvanremote.watchdog.desktop"); }
    void installWatchdog() {
        QDir().mkpath(installed() + "/Contents/Helpers");
        QFile program(watchdogProgram());
        ASSERT_TRUE(program.open(QIODevice::WriteOnly));
        program.write("#!/bin/sh\n");
        program.close();
        program.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The watchdog as a process of the fake /proc, of this user or another.
    void runWatchdog(uid_t uid = ::getuid()) {
        const auto dir = root.filePath("proc/4242");
        QDir().mkpath(dir);
        QFile::link(watchdogProgram(), dir + "/exe");
        QFile status(dir + "/status");
        ASSERT_TRUE(status.open(QIODevice::WriteOnly));
        status.write(QString("Uid:\t%1\t%1\t%1\t%1\n").arg(uid).toUtf8());
    }
    X11SessionPermissions permissions(QString running = {}) {
        return X11SessionPermissions(probe, watchdog, defaults,
                                     {.runningBundle = running.isEmpty() ? installed() : running,
                                      .installedBundle = installed(),
                                      .build = "77",
                                      .accessibilityHelp = QUrl("https://tolvan-remote.example/help/accessibility"),
                                      .openUrl =
                                          [this](const QUrl &url) {
                                              opened.push_back(url);
                                              return browserOpens;
                                          },
                                      .quit = [this] { ++quits; }});
    }
    std::optional<QString> registeredBuild() const {
        return defaults.string(X11SessionPermissions::registeredBuildKey());
    }

    QTemporaryDir root;
    permissions::FakePermissionProbe probe;
    loginitem::XdgAutostartLoginItem watchdog{{.autostartDirectory = root.filePath("config/autostart"),
                                               .name = "com.dovrel.tolvanremote.watchdog",
                                               .title = "Tolvan Remote Watchdog",
                                               .executable = watchdogProgram(),
                                               .arguments = {"--watchdog"},
                                               .procRoot = root.filePath("proc"),
                                               .uid = ::getuid()}};
    defaults::InMemoryDefaults defaults;
    std::vector<QUrl> opened;
    bool browserOpens = true;
    int quits = 0;
};

struct SnapshotCase {
    const char *name;
    bool screen, events;
    enum { none, entry, entryWithoutProgram } registration;
    bool watchdogRuns;
    host::PermissionSnapshot expected;
};

constexpr auto G = PermissionState::granted;
constexpr auto D = PermissionState::denied;

class Snapshot : public PermissionsFixture, public ::testing::WithParamInterface<SnapshotCase> {};

TEST_P(Snapshot, FollowsTheProbesTheEntryAndTheRunningWatchdog) {
    const auto &c = GetParam();
    probe.screen = c.screen;
    probe.events = c.events;
    if (c.registration != SnapshotCase::none) watchdog.registerItem();
    if (c.registration == SnapshotCase::entryWithoutProgram) QFile::remove(watchdogProgram());
    if (c.watchdogRuns) runWatchdog();
    EXPECT_EQ(permissions().permissionSnapshot(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Permissions, Snapshot,
    ::testing::Values(
        SnapshotCase{"AllGranted", true, true, SnapshotCase::entry, false, {G, G, G, G}},
        SnapshotCase{"NoScreen", false, true, SnapshotCase::entry, false, {D, G, G, G}},
        SnapshotCase{"NoXTest", true, false, SnapshotCase::entry, false, {G, D, D, G}},
        SnapshotCase{"NotRegistered", true, true, SnapshotCase::none, true, {G, G, G, D}},
        // The entry's program is gone, but a watchdog still runs from there: it counts.
        SnapshotCase{"NotFoundWhileTheWatchdogRuns", true, true, SnapshotCase::entryWithoutProgram, true, {G, G, G, G}},
        SnapshotCase{"NotFound", true, true, SnapshotCase::entryWithoutProgram, false, {G, G, G, D}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PermissionsFixture, RequestsProbeAgainAndOpenTheHelpPageOnlyWhenAsked) {
    auto coordinator = permissions();
    probe.events = false;
    EXPECT_FALSE(coordinator.requestEventPostingAccess());
    probe.events = true;
    EXPECT_TRUE(coordinator.requestEventPostingAccess());
    coordinator.requestScreenCaptureAccess();
    EXPECT_TRUE(coordinator.requestAccessibilityAccess(false));
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(probe.probes, 4);
    EXPECT_TRUE(coordinator.requestAccessibilityAccess(true));
    browserOpens = false;
    EXPECT_FALSE(coordinator.requestAccessibilityAccess(true)) << "the browser could not be asked";
    EXPECT_EQ(opened, (std::vector<QUrl>(2, QUrl("https://tolvan-remote.example/help/accessibility"))));
}

TEST_F(PermissionsFixture, TheInitialRequestsProbeOncePerCoordinator) {
    auto coordinator = permissions();
    coordinator.requestInitialPermissions();
    coordinator.requestInitialPermissions();
    EXPECT_EQ(probe.probes, 1);
}

struct RecoveryCase {
    const char *name;
    bool registered;
    enum { none, thisUser, anotherUser } watchdogRuns;
    bool rewritten;  // the entry was written anew
};

class Recovery : public PermissionsFixture, public ::testing::WithParamInterface<RecoveryCase> {};

TEST_P(Recovery, RegistersTheWatchdogAfreshUnlessItsRegistrationRuns) {
    const auto &c = GetParam();
    if (c.registered) {
        watchdog.registerItem();
        QFile old(entry());  // marked: a rewrite drops the mark
        ASSERT_TRUE(old.open(QIODevice::Append));
        old.write("X-Old=1\n");
    }
    if (c.watchdogRuns != RecoveryCase::none)
        runWatchdog(c.watchdogRuns == RecoveryCase::thisUser ? ::getuid() : ::getuid() + 1);
    EXPECT_TRUE(permissions().enableAutomaticRecovery());
    EXPECT_EQ(watchdog.status(), LoginItemStatus::enabled);
    QFile written(entry());
    ASSERT_TRUE(written.open(QIODevice::ReadOnly));
    const auto text = written.readAll();
    EXPECT_EQ(!text.contains("X-Old=1"), c.rewritten) << text.toStdString();
    EXPECT_TRUE(text.contains("Exec=\"" + watchdogProgram().toUtf8() + "\" \"--watchdog\"")) << text.toStdString();
    EXPECT_EQ(registeredBuild(), "77");
}

INSTANTIATE_TEST_SUITE_P(
    Watchdog, Recovery,
    ::testing::Values(RecoveryCase{"NotRegistered", false, RecoveryCase::none, true},
                      RecoveryCase{"EnabledAndRunning", true, RecoveryCase::thisUser, false},
                      RecoveryCase{"EnabledButNotRunning", true, RecoveryCase::none, true},
                      RecoveryCase{"EnabledAndRunningForAnotherUserOnly", true, RecoveryCase::anotherUser, true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PermissionsFixture, AWatchdogOfAnotherUserIsNotOurs) {
    watchdog.registerItem();
    runWatchdog(::getuid() + 1);
    EXPECT_FALSE(permissions().isWatchdogAgentRunning());
}

TEST_F(PermissionsFixture, ACopyElsewhereRegistersNothingAndSaysSo) {
    EXPECT_FALSE(permissions(root.filePath("build/Tolvan Remote.app")).enableAutomaticRecovery());
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_EQ(registeredBuild(), std::nullopt);
    // Start at login cannot be had from there: restricted, not denied, whatever the entry says.
    for (const bool registered : {false, true}) {
        if (registered) watchdog.registerItem();
        EXPECT_EQ(permissions(root.filePath("build/Tolvan Remote.app")).permissionSnapshot().launchAtLogin,
                  PermissionState::restricted)
            << registered;
    }
    // The same place written differently is the installed one.
    EXPECT_TRUE(permissions(installed() + "/Contents/..").enableAutomaticRecovery());
}

TEST_F(PermissionsFixture, ARegistrationThatCouldStartNothingFailsAndLeavesNoEntry) {
    QFile::remove(watchdogProgram());
    EXPECT_THROW(permissions().enableAutomaticRecovery(), loginitem::LoginItemError);
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_EQ(registeredBuild(), std::nullopt);
    EXPECT_EQ(permissions().permissionSnapshot().launchAtLogin, D);
}

TEST_F(PermissionsFixture, AFailedRegistrationIsThrownAndRecordsNoBuild) {
    QFile blocker(root.filePath("config"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));  // a file where the config folder should be
    EXPECT_THROW(permissions().enableAutomaticRecovery(), loginitem::LoginItemError);
    EXPECT_EQ(registeredBuild(), std::nullopt);
}

TEST_F(PermissionsFixture, QuitWithoutRecoveryUnregistersThenQuits) {
    watchdog.registerItem();
    permissions().quitAndDisableRecovery();
    EXPECT_FALSE(QFile::exists(entry()));
    EXPECT_EQ(quits, 1);
    permissions().quitAndDisableRecovery();  // nothing registered: it quits all the same
    EXPECT_EQ(quits, 2);
}

}  // namespace
}  // namespace tolvan::shell

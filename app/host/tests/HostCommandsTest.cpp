// The dashboard's commands: keep awake, stop a session, quit and reopen.
#include "HostFixture.h"

#include "host/HostCommands.h"
#include "host/KeepAwakeCoordinator.h"
#include "power/KeepAwake.h"
#include "process/PosixProcessLauncher.h"

#include <QFile>
#include <QTemporaryDir>

#include <unistd.h>

namespace tolvan::host::testing {
namespace {

// The temporary directory plays the installed app bundle, and quitting only raises a counter.
// Tests can thus run the commands through to the end without leaving the test process.
class HostCommandsTest : public HostFixture {
protected:
    // Builds the model before the test body runs, so values scripted in a body affect the commands
    // but not the start of the model.
    HostCommandsTest() { host(); }
    // The first path is where the app is said to run from, the second where it is installed; tests
    // make them differ to act as a copy elsewhere. Each call gives a new HostCommands, so whatever
    // must last between calls lives in the host's state or in this fixture.
    HostCommands commands(QString runningBundle) {
        return HostCommands(host(), launcher, {std::move(runningBundle), bundle.path(), [this] { ++quits; }});
    }
    // The bundle's agent: a script that writes its arguments next to itself.
    void writeAgent(bool executable) {
        QDir().mkpath(bundle.filePath("Contents/Helpers"));
        QFile agent(bundle.filePath("Contents/Helpers/Sentrel"));
        ASSERT_TRUE(agent.open(QIODevice::WriteOnly));
        // The script joins its arguments with spaces into one line. The single quotes let the
        // bundle path contain spaces, but a path with a single quote in it would break the script.
        agent.write(("#!/bin/sh\necho \"$@\" > '" + bundle.filePath("relaunched") + "'\n").toUtf8());
        agent.close();
        // A newly written file has no execute permission, so skipping this step is enough to give
        // the agent that cannot be run.
        if (executable) agent.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    // The script runs as a process of its own, so its output may come later than the command's
    // return. The file is looked for up to 200 times, 10 ms apart, about 2 s in all; if it never
    // appears the result is an empty string. Trimming removes the newline that echo adds.
    QString relaunchArguments() {
        QFile file(bundle.filePath("relaunched"));
        for (int i = 0; i < 200 && !file.exists(); ++i) usleep(10000);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
    }

    QTemporaryDir bundle;
    process::PosixProcessLauncher launcher;
    int quits = 0;
};

// An empty externalHolder stands for a program that gives no name. HostAppModelTest.cpp has a
// different struct of this name, and the unnamed namespaces keep the two apart.
struct KeepAwakeCase {
    const char *name;
    bool on;
    bool externalRunning;
    QString externalHolder;
    std::optional<QString> launchFailure;
    KeepAwakeStatus status;
    QString message;
};

// This name hides nothing only because the platform interface is written as power::KeepAwake;
// inside this namespace a plain KeepAwake means the test class.
class KeepAwake : public HostCommandsTest, public ::testing::WithParamInterface<KeepAwakeCase> {};

TEST_P(KeepAwake, ShowsWhoKeepsTheComputerAwake) {
    const auto &c = GetParam();
    power->externalRunning = c.externalRunning;
    power->externalHolder = c.externalHolder;
    power->launchFailure = c.launchFailure;
    commands(bundle.path()).setKeepMacAwake(c.on);
    // Exactly one change is asked for, with the wanted value, even in the case where it then
    // fails.
    EXPECT_EQ(power->setEnabledCalls, std::vector<bool>{c.on});
    EXPECT_EQ(state().keepAwakeStatus.value(), c.status);
    EXPECT_EQ(state().statusMessage.value(), c.message);
}

// With "On", another program is running too, but the app's own hold decides the status. With it
// off, the same external program decides both status and message.
INSTANTIATE_TEST_SUITE_P(
    Commands, KeepAwake,
    ::testing::Values(
        KeepAwakeCase{"On", true, true, "Backup", std::nullopt, KeepAwakeStatus::tolvanRemote,
                      "This Mac will stay awake while Tolvan Remote is running."},
        // Another program is named only when it says for whom it holds the computer awake.
        KeepAwakeCase{"OffWhileAnotherKeepsItAwake", false, true, "", std::nullopt, KeepAwakeStatus::external,
                      "This Mac is being kept awake by another program."},
        KeepAwakeCase{"OffWhileANamedOneKeepsItAwake", false, true, "Backup", std::nullopt,
                      KeepAwakeStatus::external, "This Mac is being kept awake by Backup."},
        KeepAwakeCase{"Off", false, false, "", std::nullopt, KeepAwakeStatus::disabled, "Keep Mac Awake is off."},
        KeepAwakeCase{"CannotStart", true, false, "", QString("No inhibitor."), KeepAwakeStatus::disabled,
                      "Could not change Keep Mac Awake: No inhibitor."}),
    [](const auto &info) { return std::string(info.param.name); });

// The row is compared as a whole and not just by its ID. The renamed copy keeps the session's ID
// and still stops nothing, so a click on an outdated row cannot end a session that now looks
// different.
TEST_F(HostCommandsTest, StopSessionEndsOnlyTheSessionOfTheRowAsListed) {
    const auto sessionId = protocol::Uuid::random();
    const auto deviceId = protocol::Uuid::random();
    beginSession(sessionId, deviceId);
    const ConnectedHostDevice listed = session->connectedDevices().front();
    auto renamed = listed;
    renamed.displayName = "Someone else's iPhone";
    auto other = listed;
    other.id = protocol::Uuid::random();
    for (const auto &stale : {renamed, other}) async::runTask(commands(bundle.path()).disconnectSession({}, stale));
    EXPECT_EQ(session->activeSessionId(), sessionId);
    // The unchanged row ends the session, which shows that the two calls before were refused for
    // their differences and not for some other reason.
    async::runTask(commands(bundle.path()).disconnectSession({}, listed));
    EXPECT_EQ(session->activeSessionId(), std::nullopt);
    EXPECT_TRUE(session->connectedDevices().empty());
}

TEST_F(HostCommandsTest, QuitAndReopenRunsOnlyFromTheInstalledBundleWithItsAgent) {
    struct Case {
        const char *name;
        bool installed;
        std::optional<bool> agentExecutable;  // none: no agent file
        QString error;
    };
    // The first case has a working agent, so only the path can cause its error. The other two run
    // from the right path, so only the agent can.
    const Case cases[] = {
        {"elsewhere", false, true, "Reopen Tolvan Remote from " + bundle.path() + "."},
        {"no agent", true, std::nullopt, "Tolvan Remote's relaunch helper is missing. Reinstall the app."},
        {"agent not executable", true, false, "Tolvan Remote's relaunch helper is missing. Reinstall the app."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one bundle. Without this removal the executable agent of the first case
        // would still be there for "no agent".
        QFile::remove(bundle.filePath("Contents/Helpers/Sentrel"));
        if (c.agentExecutable) writeAgent(*c.agentExecutable);
        beginSession(protocol::Uuid::random(), protocol::Uuid::random());
        // The "-copy" path begins with the whole installed path, so a check that compared only the
        // beginning would wrongly accept it.
        async::runTask(commands(c.installed ? bundle.path() : bundle.path() + "-copy").quitAndReopen({}));
        EXPECT_EQ(state().permissionRequestError.value(), c.error);
        EXPECT_TRUE(session->activeSessionId().has_value());  // the session goes on
        EXPECT_EQ(quits, 0);
    }
}

TEST_F(HostCommandsTest, QuitAndReopenEndsTheSessionStartsTheRelaunchAndQuits) {
    writeAgent(true);
    beginSession(protocol::Uuid::random(), protocol::Uuid::random());
    // A trailing slash must still count as the installed bundle. The path handed to the agent
    // below comes without it.
    async::runTask(commands(bundle.path() + "/").quitAndReopen({}));
    EXPECT_EQ(session->activeSessionId(), std::nullopt);
    // The agent gets the ID of the process that is about to quit, here the test itself, followed
    // by the bundle to open.
    EXPECT_EQ(relaunchArguments(), "--relaunch " + QString::number(getpid()) + " " + bundle.path());
    EXPECT_EQ(quits, 1);
    EXPECT_EQ(state().permissionRequestError.value(), std::nullopt);
}

struct AccessibilityCase {
    const char *name;
    bool settingsOpen;
    protocol::PermissionState granted;  // accessibility and event posting after the request
    std::optional<QString> error;
};

class AccessibilityRequest : public HostCommandsTest, public ::testing::WithParamInterface<AccessibilityCase> {};

TEST_P(AccessibilityRequest, RaisesTheRestartPromptAndTellsWhetherTheSettingsOpened) {
    const auto &c = GetParam();
    permissions->settingsOpen = c.settingsOpen;
    // Both permissions get the same value, since the refresh after the request reads them from
    // this snapshot.
    permissions->snapshot.accessibility = permissions->snapshot.eventPosting = c.granted;
    // An error is planted first, so the cases that expect none show that the command clears an old
    // one and does not just leave the field alone.
    state().permissionRequestError.set(QString("an earlier error"));
    async::runTask(commands(bundle.path()).requestAccessibilityAccess({}));
    EXPECT_EQ(permissions->accessibilityRequests, std::vector<bool>{true});
    EXPECT_TRUE(state().showPermissionRestartPrompt.value());
    EXPECT_EQ(state().permissionRestartQuestion.value(), "Added Tolvan Remote and turned it on?");
    EXPECT_EQ(state().permissionRequestError.value(), c.error);
    EXPECT_EQ(state().readiness.value().accessibility, c.granted) << "refreshed";
}

// In "Opened" the permission is still denied but no error is shown: opening the settings is all
// the request can achieve at that moment.
INSTANTIATE_TEST_SUITE_P(
    Commands, AccessibilityRequest,
    ::testing::Values(
        AccessibilityCase{"Opened", true, protocol::PermissionState::denied, std::nullopt},
        AccessibilityCase{"NotOpened", false, protocol::PermissionState::denied,
                          QString("Could not open Accessibility settings. Please try again.")},
        // The refresh finds both granted and clears the error again.
        AccessibilityCase{"NotOpenedButGranted", false, protocol::PermissionState::granted, std::nullopt}),
    [](const auto &info) { return std::string(info.param.name); });

// The answer is what the request itself returns, while "after" is what the next snapshot reports.
// The two can disagree.
struct EventPostingCase {
    const char *name;
    bool answer;
    protocol::PermissionState after;
    std::optional<QString> error;
};

class EventPostingRequest : public HostCommandsTest, public ::testing::WithParamInterface<EventPostingCase> {};

// The error needs both a refusal and a permission that is still missing. With answer false and a
// granted snapshot nothing is shown; with answer false and a denied one the X server text appears.
TEST_P(EventPostingRequest, ShowsARefusalOnlyWhileThePermissionIsStillMissing) {
    const auto &c = GetParam();
    permissions->eventPostingAnswer = c.answer;
    permissions->snapshot.eventPosting = c.after;
    async::runTask(commands(bundle.path()).requestEventPostingAccess({}));
    EXPECT_EQ(permissions->eventPostingRequests, 1);
    EXPECT_TRUE(state().showPermissionRestartPrompt.value());
    EXPECT_EQ(state().permissionRestartQuestion.value(), "Started an X11 session whose server allows control?");
    EXPECT_EQ(state().eventPostingPermission.value(), c.after);
    EXPECT_EQ(state().permissionRequestError.value(), c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, EventPostingRequest,
    ::testing::Values(EventPostingCase{"Granted", true, protocol::PermissionState::granted, std::nullopt},
                      EventPostingCase{"RefusedButGrantedAfterwards", false, protocol::PermissionState::granted,
                                       std::nullopt},
                      EventPostingCase{"Refused", false, protocol::PermissionState::denied,
                                       QString("This desktop's X server does not allow mouse and keyboard control: it "
                                               "has no XTest extension. Log in to an Xorg session, then quit and "
                                               "reopen Tolvan Remote.")}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HostCommandsTest, StartAtLoginTellsSuccessOnlyWhenTheWatchdogWasRegistered) {
    struct Case {
        const char *name;
        bool installed;
        std::optional<QString> failure;
        QString message;
    };
    const Case cases[] = {
        {"registered", true, std::nullopt, "Tolvan Remote will start automatically after login."},
        {"not installed", false, std::nullopt,
         "Could not enable start at login: Tolvan Remote starts at login only from " + bundle.path() + "."},
        {"failed", true, QString("No room left."), "Could not enable start at login: No room left."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        permissions->installed = c.installed;
        permissions->recoveryFailure = c.failure;
        // Granted in all three cases, so the failure messages show that success is judged by the
        // registration and not by what the snapshot says.
        permissions->snapshot.launchAtLogin = protocol::PermissionState::granted;
        // The counter runs on through the cases, so each one compares with its own starting value.
        const int before = permissions->snapshots;
        async::runTask(commands(bundle.path()).enableStartAtLogin({}));
        EXPECT_EQ(state().statusMessage.value(), c.message);
        EXPECT_GT(permissions->snapshots, before) << "refreshed";
    }
}

// The platform's keep-awake as the test sets it.
class ScriptedKeepAwake final : public power::KeepAwake {
public:
    bool running = false;
    bool failStart = false;
    int starts = 0;
    void start() override {
        // Counted before the failure is thrown, so a failed start counts as well, and running
        // stays false.
        ++starts;
        if (failStart) throw std::system_error(ENOENT, std::generic_category());
        running = true;
    }
    bool isRunning() override { return running; }
    void stop() override { running = false; }
    std::optional<power::ExternalKeepAwake> findExternal() override { return std::nullopt; }
};

// The failed start makes the count 1 and the next one makes it 2; the repeated call finds it
// running and adds nothing.
TEST(KeepAwakeCoordinatorTest, StoresThePreferenceOnlyAfterTheChangeWorked) {
    ScriptedKeepAwake keepAwake;
    defaults::InMemoryDefaults defaults;
    KeepAwakeCoordinator coordinator(keepAwake, defaults);
    keepAwake.failStart = true;
    EXPECT_THROW(coordinator.setEnabled(true), std::system_error);
    // Nothing is stored after the failure, not even false, so the preference cannot claim a state
    // that was never reached.
    EXPECT_EQ(defaults.boolean("keepMacAwakeEnabled"), std::nullopt);
    keepAwake.failStart = false;
    coordinator.setEnabled(true);
    coordinator.setEnabled(true);  // already running: not started twice
    EXPECT_EQ(keepAwake.starts, 2);
    EXPECT_EQ(defaults.boolean("keepMacAwakeEnabled"), true);
    coordinator.setEnabled(false);
    EXPECT_FALSE(keepAwake.running);
    // Turning it off stores false and does not remove the key, which keeps an explicit "off"
    // distinct from no preference.
    EXPECT_EQ(defaults.boolean("keepMacAwakeEnabled"), false);
}

}  // namespace
}  // namespace tolvan::host::testing

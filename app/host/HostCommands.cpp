/*
 * Carries out the dashboard's commands by calling the model's permission, power and session parts,
 * and writes the outcomes into the shared observable state that the dashboard reads. The
 * permission requests and start at login finish by refreshing the local state, so that the
 * dashboard catches up with what they changed. Quitting checks its preconditions first, then ends
 * the session, starts the helper and quits, in that order.
 */
#include "host/HostCommands.h"

#include "host/ErrorText.h"
#include "host/HostAppModel.h"
#include "process/ProcessLauncher.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <unistd.h>

extern char **environ;

namespace tolvan::host {
namespace {

// This process's own environment, which the relaunch helper inherits.
std::vector<std::pair<std::string, std::string>> inheritedEnvironment() {
    std::vector<std::pair<std::string, std::string>> variables;
    // The array ends with a null entry, and the pointer itself can be null once the environment
    // was cleared.
    for (char **entry = environ; entry && *entry; ++entry) {
        const std::string text(*entry);
        // Splits at the first equals sign, so a value may hold more of them: "A=b=c" gives "A" and
        // "b=c". An entry without one has no name and is left out.
        const auto equals = text.find('=');
        if (equals == std::string::npos) continue;
        variables.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return variables;
}

}  // namespace

HostCommands::HostCommands(HostAppModel &model, process::ProcessLauncher &launcher, Settings settings)
    : m_model(model), m_launcher(launcher), m_settings(std::move(settings)) {}

QCoro::Task<> HostCommands::requestAccessibilityAccess(std::stop_token stop) {
    auto &state = m_model.context().state;
    state.showPermissionRestartPrompt.set(true);
    // Both permission requests share this one question, so each sets its own text before asking.
    state.permissionRestartQuestion.set(QStringLiteral("Added Tolvan Remote and turned it on?"));
    const bool opened = m_model.context().collaborators.permissionCoordinator->requestAccessibilityAccess(true);
    // Success also clears the error that an earlier attempt left on display.
    if (opened) state.permissionRequestError.set(std::nullopt);
    else state.permissionRequestError.set(QStringLiteral("Could not open Accessibility settings. Please try again."));
    co_await m_model.refreshLocalState(stop);
}

QCoro::Task<> HostCommands::requestEventPostingAccess(std::stop_token stop) {
    auto &state = m_model.context().state;
    state.showPermissionRestartPrompt.set(true);
    state.permissionRestartQuestion.set(QStringLiteral("Started an X11 session whose server allows control?"));
    const bool answer = m_model.context().collaborators.permissionCoordinator->requestEventPostingAccess();
    co_await m_model.refreshLocalState(stop);
    // A stop during the refresh ends the command here, before it can write an error on behalf of a
    // caller that has gone.
    throwIfStopped(stop);
    // A refused request is not enough for an error: the permission is looked at again after the
    // refresh, and when it reads granted nothing is shown.
    if (!answer && state.eventPostingPermission.value() != protocol::PermissionState::granted) {
        state.permissionRequestError.set(
            QStringLiteral("This desktop's X server does not allow mouse and keyboard control: it has no XTest "
                           "extension. Log in to an Xorg session, then quit and reopen Tolvan Remote."));
    }
}

QCoro::Task<> HostCommands::enableStartAtLogin(std::stop_token stop) {
    auto &state = m_model.context().state;
    try {
        if (m_model.context().collaborators.permissionCoordinator->enableAutomaticRecovery()) {
            state.statusMessage.set(QStringLiteral("Tolvan Remote will start automatically after login."));
        } else {
            // Only the installed bundle registers: nothing starts at login from here.
            state.statusMessage.set(QStringLiteral("Could not enable start at login: Tolvan Remote starts at login "
                                                   "only from ") +
                                    m_settings.installedBundle + QStringLiteral("."));
        }
    } catch (const std::exception &e) {
        // The exception ends here as a status message, so the refresh below runs after a failure
        // too.
        state.statusMessage.set(QStringLiteral("Could not enable start at login: ") + describeError(e));
    }
    co_await m_model.refreshLocalState(stop);
}

QCoro::Task<> HostCommands::quitAndReopen(std::stop_token stop) {
    auto &state = m_model.context().state;
    // cleanPath() makes spellings such as "/a/b/" and "/a/./b" equal. It works on the text alone
    // and does not resolve symbolic links.
    const auto bundle = QDir::cleanPath(m_settings.runningBundle);
    if (bundle != QDir::cleanPath(m_settings.installedBundle)) {
        state.permissionRequestError.set(QStringLiteral("Reopen Tolvan Remote from ") + m_settings.installedBundle +
                                         QStringLiteral("."));
        co_return;
    }
    const auto agent = bundle + QStringLiteral("/Contents/Helpers/Sentrel");
    const QFileInfo agentFile(agent);
    // Checked before the session is ended, so that a missing helper leaves the controller
    // connected.
    if (!agentFile.isFile() || !agentFile.isExecutable()) {
        state.permissionRequestError.set(QStringLiteral("Tolvan Remote's relaunch helper is missing. Reinstall the app."));
        co_return;
    }
    co_await m_model.session().endActiveSession(stop, true);
    // Ending the session may take a while; a stop in that time means that no helper is started and
    // the application stays open.
    throwIfStopped(stop);

    process::SpawnRequest request;
    request.executable = agent.toStdString();
    request.arguments = {"--relaunch", std::to_string(::getpid()), bundle.toStdString()};
    request.environment = inheritedEnvironment();
    request.ownProcessGroup = true;  // it outlives this process on purpose
    try {
        // Starts the helper before quitting: when the spawn throws, the application stays open and
        // can show the error, though the session has already ended.
        m_launcher.spawn(request);
    } catch (const std::exception &e) {
        state.permissionRequestError.set(QStringLiteral("Could not reopen Tolvan Remote: ") + describeError(e));
        co_return;
    }
    // An empty std::function would throw when called, hence the test.
    if (m_settings.quitApplication) m_settings.quitApplication();
}

void HostCommands::setKeepMacAwake(bool on) {
    auto &state = m_model.context().state;
    // The failure is kept until the status has been read again, so that the dashboard shows who
    // keeps the computer awake even when the switch failed.
    std::optional<QString> failure;
    try {
        m_model.context().collaborators.powerStateCoordinator->setEnabled(on);
    } catch (const std::exception &e) {
        failure = describeError(e);
    }
    m_model.refreshKeepAwakeStatus();
    if (failure) {
        state.statusMessage.set(QStringLiteral("Could not change Keep Mac Awake: ") + *failure);
        return;
    }
    // The message follows the refreshed status, not `on`: switching off while another program
    // holds the computer awake reports that program, not "off".
    switch (state.keepAwakeStatus.value()) {
    case KeepAwakeStatus::tolvanRemote:
        state.statusMessage.set(QStringLiteral("This Mac will stay awake while Tolvan Remote is running."));
        break;
    case KeepAwakeStatus::external:
        // Named only when the other process says for whom it keeps the computer awake.
        if (state.keepAwakeHolder.value().isEmpty())
            state.statusMessage.set(QStringLiteral("This Mac is being kept awake by another program."));
        else
            state.statusMessage.set(QStringLiteral("This Mac is being kept awake by ") +
                                    state.keepAwakeHolder.value() + QStringLiteral("."));
        break;
    case KeepAwakeStatus::disabled:
        state.statusMessage.set(QStringLiteral("Keep Mac Awake is off."));
        break;
    }
}

QCoro::Task<> HostCommands::disconnectSession(std::stop_token stop, ConnectedHostDevice device) {
    auto &session = m_model.session();
    // The device comes from a list that may be out of date. If another session has begun since,
    // the ids differ and the new session is left alone.
    if (session.activeSessionId() != device.id) co_return;
    const auto &devices = session.connectedDevices();
    // The whole entry must match too, so a device that has left the list or changed in it ends
    // nothing.
    if (std::find(devices.begin(), devices.end(), device) == devices.end()) co_return;
    co_await session.endActiveSession(stop, true);
}

}  // namespace tolvan::host

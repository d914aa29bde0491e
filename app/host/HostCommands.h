#pragma once
#include "host/ConnectedHostDevice.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <stop_token>

namespace tolvan::process {
class ProcessLauncher;
}

namespace tolvan::host {

class HostAppModel;

// The dashboard's commands on the host: the permission requests, start at login, quit and
// reopen, keep awake, and stop a session. Each
// reports its outcome only through the model's observable properties; none fails. Main thread
// only.
class HostCommands {
public:
    struct Settings {
        QString runningBundle;    // the bundle the application runs from
        QString installedBundle;  // the one place the relaunch mode opens
        std::function<void()> quitApplication;
    };

    // `model` and `launcher` must outlive this.
    HostCommands(HostAppModel &model, process::ProcessLauncher &launcher, Settings settings);

    // Raises the restart prompt, asks for accessibility with its settings opened (an error when
    // they could not be), then refreshes the local state.
    QCoro::Task<> requestAccessibilityAccess(std::stop_token stop);
    // Raises the restart prompt, asks for event posting, refreshes the local state, and shows an
    // error when it was refused and is still not granted.
    QCoro::Task<> requestEventPostingAccess(std::stop_token stop);
    // Registers the login watchdog and tells the outcome in the status message, then refreshes the
    // local state. Success is told only when something was registered.
    QCoro::Task<> enableStartAtLogin(std::stop_token stop);
    // Ends the session (telling its controller), starts the agent's relaunch mode for this
    // process and quits; only from the installed bundle and with its agent present.
    QCoro::Task<> quitAndReopen(std::stop_token stop);
    // Switches keeping the computer awake on or off and shows who keeps it awake now.
    void setKeepMacAwake(bool on);
    // Ends the session in progress when `device` is still its controller, as listed.
    QCoro::Task<> disconnectSession(std::stop_token stop, ConnectedHostDevice device);

private:
    HostAppModel &m_model;
    process::ProcessLauncher &m_launcher;
    Settings m_settings;
};

}  // namespace tolvan::host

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

// The dashboard's commands on the host: quit and reopen, keep awake, and stop a session. Each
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

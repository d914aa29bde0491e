#pragma once
#include "account/AccountSessionModel.h"
#include "account/IdentityAccountUser.h"
#include "async/AsyncMutex.h"
#include "async/SystemClock.h"
#include "async/TaskScope.h"
#include "capture/X11ScreenCapture.h"
#include "clipboard/X11Clipboard.h"
#include "computername/MachineInfoComputerName.h"
#include "controller/RemoteSessionModel.h"
#include "defaults/SettingsDefaults.h"
#include "host/CoordinatorPortMapping.h"
#include "host/HostAppModel.h"
#include "host/HostCommands.h"
#include "host/HostOwnership.h"
#include "host/HostServicesPublicRoute.h"
#include "host/KeepAwakeCoordinator.h"
#include "hostservices/CaddyCertificateCheck.h"
#include "hostservices/CaddyRoute.h"
#include "hostservices/HostServiceSupervisor.h"
#include "hostservices/HostServicesRoute.h"
#include "hostservices/router/NATPortMappingCoordinator.h"
#include "hostservices/router/RouterAccess.h"
#include "hostservices/router/StunAddressProbe.h"
#include "hostsession/EventPosterShortcuts.h"
#include "hostsession/HostSessionHandling.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "http/NetworkHttpClient.h"
#include "identity/RestIdentityClient.h"
#include "input/XTestEventPoster.h"
#include "keychain/Keychain.h"
#include "loginitem/XdgAutostartLoginItem.h"
#include "net/ProcNetRouteGateway.h"
#include "permissions/X11PermissionProbe.h"
#include "power/SystemdInhibitKeepAwake.h"
#include "process/PosixProcessLauncher.h"
#include "shell/AccountTask.h"
#include "shell/AppSettings.h"
#include "shell/BoundedComputerName.h"
#include "shell/GuiPasteboard.h"
#include "shell/HostStateLog.h"
#include "shell/SettingsSignIn.h"
#include "shell/SignedInLog.h"
#include "shell/UpdateController.h"
#include "shell/X11SessionPermissions.h"
#include "spaces/X11Spaces.h"
#include "webauth/BrowserWebAuthenticator.h"
#include "webauth/CallbackServer.h"
#include "webauth/UrlLauncher.h"
#include "workspace/X11Workspace.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

namespace tolvan::shell {

// The application's long-lived objects and their wiring, the composition root: the platform
// layers, the identity client and the account model, the agent supervisor, the host model with
// its session handling, start-up pipeline and collaborators, and the controller model. Every
// signed-in user change runs the account task (AccountTask): for a signed-in user hosting
// starts, then the controller side; on sign-out the controller side is reset, then hosting
// stops. The controller side always carries this computer's host id and credential, so that
// it never lists this computer. Main thread only; one instance per process.
class Application final : private AccountSteps {
public:
    struct Places {
        QString bundleDirectory;   // the running bundle, ".../Tolvan Remote.app"
        QString dataDirectory;     // the user's data directory ($XDG_DATA_HOME)
        QString homeDirectory;
        QString xDisplay;          // the X display to share ("" for none)
        QString configDirectory;   // the user's configuration directory ($XDG_CONFIG_HOME)
    };

    Application(AppSettings settings, Places places);
    // Stops the agent.
    ~Application() override;
    Application(const Application &) = delete;
    Application &operator=(const Application &) = delete;

    // Starts the account task for the user the identity client restored, and signs the settings'
    // account in when nobody is signed in. Runs in the one instance that holds the instance lock;
    // throws std::runtime_error, naming the socket's path and the reason, when the callback socket
    // cannot be made or another process answers on it.
    void start();
    // Stops hosting, releases the router's mappings and stops the agent, then ends the main loop.
    // Later calls do nothing.
    void quit();

    host::HostAppModel &host() { return *m_host; }
    // The host's session handling, which the dashboard and the menu-bar item read.
    const hostsession::HostSessionHandling &hostSession() const { return *m_session; }
    // Stops this computer's controller session and hosting for an account change the user asked
    // for (a sign-out, a deletion); resumes them for the user still signed in when it did not go
    // through.
    QCoro::Task<> stopSession(std::stop_token stop);
    QCoro::Task<> resumeSession(std::stop_token stop);
    // The dashboard's commands on the host.
    host::HostCommands &hostCommands() { return *m_hostCommands; }
    // The application's own permission coordinator: the launch-time requests, the screen capture
    // request and quitting without the login watchdog.
    host::PermissionCoordinator &permissions() { return m_permissions; }
    account::AccountSessionModel &account() { return m_account; }
    controller::RemoteSessionModel &remoteSession() { return *m_remote; }
    // The host's log of remote sessions and its move from a previous account.
    hostsession::RemoteSessionLogStore &sessionLog() { return *m_sessionLog; }
    host::HostOwnership &ownership() { return *m_ownership; }
    webauth::UrlLauncher &urlLauncher() { return m_urlLauncher; }
    UpdateController &updates() { return *m_updates; }
    // The application's stored choices, which the views also keep theirs in.
    defaults::Defaults &defaults() { return m_defaults; }

private:
    static std::unique_ptr<keychain::Keychain> makeKeychain(const AppSettings &settings);
    std::unique_ptr<hostservices::router::NATPortMappingCoordinator> makeCoordinator();
    void openDevices();
    X11SessionPermissions::Settings permissionSettings();
    std::unique_ptr<host::HostAppModel> makeHost();
    // The host's session handling with the devices of the shared display.
    std::unique_ptr<host::HostSession> makeSession(host::HostOperations &host);
    std::unique_ptr<controller::RemoteSessionModel> makeRemoteSession();
    // Hands this computer's host id and installation credential to the controller side.
    void syncLocalHostIdentity(const std::optional<protocol::Uuid> &hostID);
    std::unique_ptr<UpdateController> makeUpdates() const;
    // The account task's steps.
    QCoro::Task<> startHosting(std::stop_token stop, std::string userID) override;
    void excludeLocalHost() override;
    QCoro::Task<> startController(std::stop_token stop, std::string userID) override;
    QCoro::Task<> resetController(std::stop_token stop) override;
    QCoro::Task<> stopHosting(std::stop_token stop) override;
    QCoro::Task<> shutDown(std::stop_token stop);
    // Runs `work` as a task of the shutdown and waits for it at most kReleaseBound, when its token
    // stops; false when it had not ended by then.
    QCoro::Task<bool> endWithinBound(std::stop_token stop, std::function<QCoro::Task<>(std::stop_token)> work);

    AppSettings m_settings;
    Places m_places;
    async::SystemClock m_clock;
    std::unique_ptr<keychain::Keychain> m_keychain;
    defaults::SettingsDefaults m_defaults;
    std::shared_ptr<http::NetworkHttpClient> m_http;
    identity::RestIdentityClient m_identity;
    account::IdentityAccountUser m_user;
    webauth::XdgOpenLauncher m_urlLauncher;
    webauth::CallbackServer m_callbacks;
    webauth::BrowserWebAuthenticator m_webAuth;
    account::AccountSessionModel m_account;
    process::PosixProcessLauncher m_launcher;
    hostservices::HostServiceSupervisor m_supervisor;
    computername::MachineInfoComputerName m_systemName;
    BoundedComputerName m_computerName{m_systemName};  // what the models name this computer
    capture::X11ScreenCapture m_screen;
    // The desktop's devices on the shared X display; each is null when its layer cannot open
    // there, and its stand-in serves the host instead.
    std::unique_ptr<input::XTestEventPoster> m_poster;
    std::unique_ptr<hostsession::EventPosterShortcuts> m_shortcuts;
    std::unique_ptr<clipboard::X11Clipboard> m_clipboard;
    std::unique_ptr<spaces::X11Spaces> m_spaces;
    std::unique_ptr<workspace::X11Workspace> m_workspace;
    net::ProcNetRouteGateway m_routes;
    hostservices::router::RouterAccess m_routerAccess;
    hostservices::router::NATPortMappingCoordinator *m_coordinator = nullptr;  // owned by m_portMapping
    host::CoordinatorPortMapping m_portMapping;  // the host model holds a handle of it
    power::SystemdInhibitKeepAwake m_keepAwake;
    permissions::X11PermissionProbe m_permissionProbe;
    loginitem::XdgAutostartLoginItem m_watchdog;  // the agent's watchdog mode, started at login
    X11SessionPermissions m_permissions;
    hostservices::CaddyRoute m_caddyRoute;
    hostservices::CaddyCertificateCheck m_certificates;
    hostservices::HostServicesRoute m_servicesRoute;
    host::HostServicesPublicRoute m_publicRoute;
    hostsession::RemoteSessionLogStore *m_sessionLog = nullptr;  // owned by m_session
    hostsession::HostSessionHandling *m_session = nullptr;       // owned by m_host
    std::unique_ptr<host::HostAppModel> m_host;
    std::unique_ptr<host::HostCommands> m_hostCommands;
    std::unique_ptr<HostStateLog> m_stateLog;
    GuiPasteboard m_pasteboard;
    std::unique_ptr<controller::RemoteSessionModel> m_remote;
    std::unique_ptr<UpdateController> m_updates;  // the last of the models
    std::unique_ptr<host::HostOwnership> m_ownership;
    async::Subscription m_userSubscription;
    async::Subscription m_localHostSubscription;
    async::TaskScope m_hostListTasks;  // the controller's refreshes at each assignment of the local host id
    bool m_shutDown = false;
    AccountTask m_accountTask{*this};
    SettingsSignIn m_settingsSignIn{m_account, m_clock, stderr};
    SignedInLog m_signedInLog{m_account.userID(), m_account.email(), stderr};
    async::TaskScope m_signInTask;
    async::TaskScope m_shutdownTask;  // last: destroyed first
};

}  // namespace tolvan::shell

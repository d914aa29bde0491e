#include "shell/Application.h"

#include "host/HostStartupPipeline.h"
#include "async/Cancelled.h"
#include "async/OneShot.h"
#include "hostsession/ClipboardCommands.h"
#include "hostsession/HostDeviceHandling.h"
#include "hostsession/FullDisplayScreenCapturer.h"
#include "hostsession/HostSessionHandling.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "hostsession/SpaceTreeCoordinator.h"
#include "hostsession/SystemClipboardCoordinator.h"
#include "hostsession/SystemInputInjector.h"
#include "keychain/FileKeychain.h"
#include "keychain/SecretServiceKeychain.h"
#include "account/AccountService.h"
#include "accountviews/AccountMenuItems.h"
#include "log/Log.h"
#include "room/WebSocketRoom.h"
#include "shell/HostDeviceStandIns.h"
#include "shell/X11SessionPermissions.h"
#include "tunnel/ControllerDirectTunnel.h"
#include "tunnel/HostDirectTunnel.h"
#include "updater/SignedFeedUpdater.h"

#include <QCoreApplication>
#include <QFile>
#include <QSslCertificate>

#include <stdexcept>
#include <unistd.h>

namespace tolvan::shell {
namespace {

using namespace std::chrono_literals;

constexpr auto kReleaseBound = 5s;

// The CAs of the settings' files, which the HTTP client trusts besides the system's.
QList<QSslCertificate> extraCaCertificates(const QStringList &files) {
    QList<QSslCertificate> certificates;
    for (const auto &file : files) {
        if (file.isEmpty()) continue;
        QFile pem(file);
        if (!pem.open(QIODevice::ReadOnly)) {
            qCWarning(log::lifecycle) << "A CA file of the settings cannot be read:" << file;
            continue;
        }
        certificates += QSslCertificate::fromData(pem.readAll(), QSsl::Pem);
    }
    return certificates;
}

// The host model's handle of the application's router port mapping, which outlives the model
// so that the mappings can be released after hosting stopped.
class PortMappingHandle final : public host::RouterPortMapping {
public:
    explicit PortMappingHandle(host::RouterPortMapping &mapping) : m_mapping(mapping) {}
    QCoro::Task<host::PortMappingRoute> refreshMappings(std::stop_token stop, protocol::Uuid hostDeviceID) override {
        return m_mapping.refreshMappings(std::move(stop), hostDeviceID);
    }
    QCoro::Task<> mapCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override {
        return m_mapping.mapCertificatePort(std::move(stop), hostDeviceID);
    }
    QCoro::Task<> releaseCertificatePort(std::stop_token stop, protocol::Uuid hostDeviceID) override {
        return m_mapping.releaseCertificatePort(std::move(stop), hostDeviceID);
    }
    QCoro::Task<> removeLegacyHTTPSMapping(std::stop_token stop, protocol::Uuid hostDeviceID) override {
        return m_mapping.removeLegacyHTTPSMapping(std::move(stop), hostDeviceID);
    }
    QCoro::Task<> resetMappings(std::stop_token stop) override { return m_mapping.resetMappings(std::move(stop)); }
    QCoro::Task<std::optional<protocol::Url>> unmappedEndpoint(std::stop_token stop,
                                                               protocol::Uuid hostDeviceID) override {
        return m_mapping.unmappedEndpoint(std::move(stop), hostDeviceID);
    }

private:
    host::RouterPortMapping &m_mapping;
};

}  // namespace

Application::Application(AppSettings settings, Places places)
    : m_settings(std::move(settings)), m_places(std::move(places)), m_keychain(makeKeychain(m_settings)),
      m_http(std::make_shared<http::NetworkHttpClient>(
          m_clock, extraCaCertificates({m_settings.cloudCaFile, m_settings.acmeIssuingRoot}))),
      m_identity(*m_http, *m_keychain, m_clock, m_settings.identity), m_user(m_identity),
      m_callbacks(webauth::callbackSocketPath()), m_webAuth(m_urlLauncher, m_callbacks),
      m_account(m_identity, m_defaults, account::AccountSessionModel::buildContinueUrl(),
                account::AccountSessionPlatform{m_webAuth, *m_http, *m_keychain,
                                                QUrl(m_settings.accountServiceBaseURL, QUrl::StrictMode)}),
      m_supervisor(m_launcher, *m_keychain, m_clock,
                   hostservices::HostServiceLocations::forUser(m_places.bundleDirectory, m_places.dataDirectory,
                                                               m_places.homeDirectory)),
      m_screen(m_places.xDisplay),
      m_routerAccess(m_settings.router, m_routes),
      m_portMapping(makeCoordinator(),
                    std::make_unique<hostservices::router::StunAddressProbe>(m_settings.directStunURL, m_clock)),
      m_keepAwake(m_launcher),
      m_permissionProbe(m_places.xDisplay),
      m_watchdog({.autostartDirectory = m_places.configDirectory + QStringLiteral("/autostart"),
                  .name = QStringLiteral("com.dovrel.tolvanremote.watchdog"),
                  .title = QStringLiteral("Tolvan Remote Watchdog"),
                  // The watchdog's own copy: the host services agent, which also runs from the
                  // installed bundle while hosting, is Contents/Helpers/Sentrel.
                  .executable = QStringLiteral(TOLVAN_INSTALLED_BUNDLE "/Contents/MacOS/Sentrel"),
                  .arguments = {QStringLiteral("--watchdog")},
                  .uid = ::getuid()}),
      m_permissions(m_permissionProbe, m_watchdog, m_defaults, permissionSettings()),
      m_caddyRoute(m_http, m_clock,
                   {.caddyExecutable = m_places.bundleDirectory + "/Contents/Helpers/HostServices/caddy",
                    .acmeIssuer = m_settings.acme}),
      m_certificates(m_supervisor.locations().dataDirectory, m_clock), m_servicesRoute(m_supervisor, m_http, m_clock),
      m_publicRoute(m_caddyRoute, m_certificates, m_servicesRoute), m_host(makeHost()),
      m_hostCommands(std::make_unique<host::HostCommands>(
          *m_host, m_launcher,
          host::HostCommands::Settings{m_places.bundleDirectory, QStringLiteral(TOLVAN_INSTALLED_BUNDLE),
                                       [this] { quit(); }})),
      m_stateLog(std::make_unique<HostStateLog>(m_host->state(), stderr)), m_remote(makeRemoteSession()),
      m_updates(makeUpdates()),
      m_ownership(std::make_unique<host::HostOwnership>(*m_host)) {
    // Only a router that is a local stand-in answers with routes on loopback.
    const auto &gateway = m_settings.router.gatewayAddress;
    m_supervisor.allowLoopbackRoutes(gateway && gateway->isLoopback());
    m_supervisor.trustIdentityCa(m_settings.cloudCaFile);
}

Application::~Application() { m_supervisor.stop(); }

std::unique_ptr<keychain::Keychain> Application::makeKeychain(const AppSettings &settings) {
    if (settings.keychainFile.isEmpty()) return std::make_unique<keychain::SecretServiceKeychain>();
    return std::make_unique<keychain::FileKeychain>(settings.keychainFile);
}

std::unique_ptr<hostservices::router::NATPortMappingCoordinator> Application::makeCoordinator() {
    auto coordinator =
        std::make_unique<hostservices::router::NATPortMappingCoordinator>(m_routerAccess, *m_http, m_clock);
    m_coordinator = coordinator.get();
    return coordinator;
}

void Application::openDevices() {
    const QString &display = m_places.xDisplay;
    if (display.isEmpty()) {
        qCWarning(log::lifecycle) << "No X display is shared: the host takes no input and reads no clipboard";
        return;
    }
    // The poster and the workspace connect for their requests and tell a missing server then.
    m_poster = std::make_unique<input::XTestEventPoster>(display);
    m_shortcuts = std::make_unique<hostsession::EventPosterShortcuts>(*m_poster);
    m_workspace = std::make_unique<workspace::X11Workspace>(display);
    m_clipboard = clipboard::X11Clipboard::open(display);
    if (!m_clipboard)
        qCWarning(log::lifecycle) << "The clipboard of" << display << "cannot be opened (no X server or no XFixes)";
    m_spaces = spaces::X11Spaces::open(display);
    if (!m_spaces) qCWarning(log::lifecycle) << "The desktops of" << display << "cannot be read (no X server)";
}

X11SessionPermissions::Settings Application::permissionSettings() {
    return {.runningBundle = m_places.bundleDirectory,
            .installedBundle = QStringLiteral(TOLVAN_INSTALLED_BUNDLE),
            .build = accountviews::applicationBuild(),
            .accessibilityHelp = QUrl(QStringLiteral(TOLVAN_ACCESSIBILITY_HELP_URL)),
            .openUrl = [this](const QUrl &url) { return m_urlLauncher.open(url); },
            .quit = [this] { quit(); }};
}

std::unique_ptr<host::HostAppModel> Application::makeHost() {
    openDevices();
    host::HostAppPlatform platform{
        .clock = m_clock,
        .http = m_http,
        .user = m_user,
        .keychain = *m_keychain,
        .defaults = m_defaults,
        .hostServices = m_supervisor,
        .computerName = m_computerName,
        .accountPlaces = {m_settings.accountServiceBaseURL.toStdString(), m_settings.documentStoreBaseURL.toStdString(),
                          m_places.dataDirectory},
        .makeRoom = [this] { return std::make_shared<room::WebSocketRoom>(m_clock); },
        .makeTunnel = tunnel::hostTunnelFactory({m_settings.realtimeDatabaseURL, m_http, m_clock, m_user,
                                                 m_settings.directStunURL.toStdString(),
                                                 extraCaCertificates({m_settings.cloudCaFile}), &m_screen}),
    };

    host::HostCollaborators collaborators;
    // The host model's own coordinator, over the same probe and watchdog item.
    collaborators.permissionCoordinator =
        std::make_unique<X11SessionPermissions>(m_permissionProbe, m_watchdog, m_defaults, permissionSettings());
    collaborators.natPortMapping = std::make_unique<PortMappingHandle>(m_portMapping);
    collaborators.powerStateCoordinator = std::make_unique<host::KeepAwakeCoordinator>(m_keepAwake, m_defaults);

    host::HostAppSeams seams{
        .session = [this](host::HostOperations &host) { return makeSession(host); },
        .pipeline =
            [this](host::HostAppModel &model) {
                return std::make_unique<host::HostStartupPipeline>(model, m_publicRoute);
            },
    };
    return std::make_unique<host::HostAppModel>(std::move(platform), std::move(collaborators), std::move(seams));
}

std::unique_ptr<host::HostSession> Application::makeSession(host::HostOperations &host) {
    hostsession::SessionPlatform platform{
        .clock = m_clock,
        .hostServices = m_supervisor,
        .makeScreenCapturer = hostsession::FullDisplayScreenCapturer::factory(m_screen, m_clock),
        .listDisplays = hostsession::FullDisplayScreenCapturer::displayLister(m_screen),
    };
    // The host's devices on the shared display; a stand-in for each that cannot open there.
    hostsession::SessionDevices devices;
    auto sessionLog = std::make_unique<hostsession::RemoteSessionLogStore>(
        hostsession::RemoteSessionLogStore::defaultFilePath(m_places.dataDirectory), m_clock);
    m_sessionLog = sessionLog.get();
    devices.remoteSessionLog = std::move(sessionLog);
    if (m_poster)
        devices.inputInjector = std::make_unique<hostsession::SystemInputInjector>(*m_poster);
    else
        devices.inputInjector = std::make_unique<DroppedInput>();
    if (m_clipboard)
        devices.clipboardCoordinator =
            std::make_unique<hostsession::SystemClipboardCoordinator>(*m_clipboard, *m_shortcuts);
    else
        devices.clipboardCoordinator = std::make_unique<UnavailableClipboard>();
    if (m_spaces)
        devices.spaceCoordinator = std::make_unique<hostsession::SpaceTreeCoordinator>(*m_spaces);
    else
        devices.spaceCoordinator = std::make_unique<NoDesktopChanges>();

    hostsession::HostDevicesFactory makeDevices = [](const hostsession::SessionParts &) {
        return std::make_unique<DisplayRecordsOnly>();
    };
    if (m_workspace) {
        makeDevices = [this](const hostsession::SessionParts &parts) -> std::unique_ptr<hostsession::HostDevices> {
            auto commands = std::make_shared<hostsession::ClipboardCommands>(parts);
            return std::make_unique<hostsession::HostDeviceHandling>(
                parts, *m_workspace, [commands](std::stop_token stop, protocol::RemoteClipboardCommand command) {
                    return commands->clipboardCommand(std::move(stop), std::move(command));
                });
        };
    }
    auto session =
        std::make_unique<hostsession::HostSessionHandling>(host, std::move(platform), std::move(devices), makeDevices);
    m_session = session.get();
    return session;
}

std::unique_ptr<controller::RemoteSessionModel> Application::makeRemoteSession() {
    // The hosts' media servers present certificates of the same CAs as their control planes.
    room::WebSocketRoom::Options roomOptions;
    roomOptions.extraCaCertificates = extraCaCertificates({m_settings.cloudCaFile, m_settings.acmeIssuingRoot});
    auto direct = tunnel::controllerDirectRoute({m_settings.realtimeDatabaseURL, m_http, m_clock, m_user,
                                                 m_settings.directStunURL.toStdString(),
                                                 extraCaCertificates({m_settings.cloudCaFile})});
    controller::RemoteSessionPlatform platform{
        .clock = m_clock,
        .http = m_http,
        .user = m_user,
        .accountToken = account::accountIDTokenProvider(m_identity),
        .keychain = *m_keychain,
        .defaults = m_defaults,
        .accountPlaces = {m_settings.accountServiceBaseURL.toStdString(),
                          m_settings.documentStoreBaseURL.toStdString(), std::nullopt},
        .makeRoom = [this, roomOptions] { return std::make_shared<room::WebSocketRoom>(m_clock, roomOptions); },
        .makeTunnel = std::move(direct.makeTunnel),
        .pasteboard = m_pasteboard,
        .computerName = m_computerName,
        .readDirectAvailability = std::move(direct.readAvailability),
    };
    return std::make_unique<controller::RemoteSessionModel>(std::move(platform),
                                                            controller::RemoteSessionSeams::standard());
}

void Application::syncLocalHostIdentity(const std::optional<protocol::Uuid> &hostID) {
    m_remote->setMacHostCredential(m_host->installationCredential());
    m_remote->setExcludedHostID(hostID);
    // The host assigns its id again at every pass of its pipeline; the lists are fetched again only
    // when the id changed (a refresh of every assignment queued one behind the other and kept a
    // connection to a Mac waiting for them).
    if (hostID == m_listedWithLocalHostID) return;
    m_listedWithLocalHostID = hostID;
    // In its turn after a refresh under way.
    m_hostListTasks.spawn([this](std::stop_token) { return m_remote->refreshHosts(false); });
}

std::unique_ptr<UpdateController> Application::makeUpdates() const {
    const auto version = QCoreApplication::applicationVersion();
    const auto build = accountviews::applicationBuild();
    std::unique_ptr<updater::Updater> updater;
    if (!m_settings.updateFeed.isEmpty()) {
        // The key is the build's, never the settings': a feed of someone else's cannot pass.
        const auto key = QByteArray::fromBase64(QByteArrayLiteral(TOLVAN_UPDATE_PUBLIC_KEY));
        if (key.isEmpty()) {
            qCWarning(log::lifecycle) << "The settings name an update feed, but this build has no update key: "
                                         "update checks are off";
        } else {
            try {
                updater = std::make_unique<updater::SignedFeedUpdater>(m_http, QUrl(m_settings.updateFeed), key);
            } catch (const updater::UpdaterError &e) {
                qCWarning(log::lifecycle) << "Update checks are off:" << e.what();
            }
        }
    }
    return std::make_unique<UpdateController>(std::move(updater), version, build);
}

void Application::start() {
    switch (m_callbacks.listen()) {
        case webauth::CallbackServer::Listening::started:
            break;
        case webauth::CallbackServer::Listening::anotherInstance:
            // No other instance runs while this one holds the lock: it is some other process.
            throw std::runtime_error(QStringLiteral("the callback socket %1 is answered by another process")
                                         .arg(m_callbacks.socketPath())
                                         .toStdString());
        case webauth::CallbackServer::Listening::failed:
            throw std::runtime_error(m_callbacks.failure().toStdString());
    }
    // The launch-time requests and the login watchdog's registration (only the installed bundle
    // registers it).
    m_permissions.requestInitialPermissions();
    try {
        m_permissions.enableAutomaticRecovery();
    } catch (const std::exception &e) {
        qCWarning(log::permissions) << "The login watchdog could not be registered:" << e.what();
    }
    // This computer's host id follows the host's enrolment (told at once, then every
    // assignment, before the state stores it); the controller side leaves it out.
    m_localHostSubscription = m_host->state().localHostDeviceID.observe(
        [this](const std::optional<protocol::Uuid> &hostID) { syncLocalHostIdentity(hostID); });
    // The account model tells the current user at once, then every change.
    m_userSubscription = m_account.userID().observe(
        [this](const std::optional<QString> &userID) { m_accountTask.restart(userID); });
    m_accountTask.restart(m_account.userID().value());
    if (!m_account.userID().value() && m_settings.signInEmail) {
        qCInfo(log::lifecycle) << "Signing in the account of the settings";
        m_signInTask.spawn([this](std::stop_token stop) {
            return m_settingsSignIn.run(stop, *m_settings.signInEmail, m_settings.signInPassword);
        });
    }
}

QCoro::Task<> Application::startHosting(std::stop_token stop, std::string userID) {
    return m_host->startHosting(std::move(stop), std::move(userID));
}

QCoro::Task<> Application::stopHosting(std::stop_token stop) { return m_host->signOut(std::move(stop)); }

QCoro::Task<> Application::stopSession(std::stop_token stop) {
    co_await resetController(stop);
    co_await m_host->signOut(stop);
}

QCoro::Task<> Application::resumeSession(std::stop_token stop) {
    const auto userID = m_account.userID().value();
    if (!userID) co_return;
    co_await startHosting(stop, userID->toStdString());
    co_await startController(stop, userID->toStdString());
}

void Application::excludeLocalHost() {
    m_remote->setMacHostCredential(m_host->installationCredential());
    m_remote->setExcludedHostID(m_host->state().localHostDeviceID.value());
}

// The controller's own operations end on cancellation as they specify; the task's token is not
// theirs.
QCoro::Task<> Application::startController(std::stop_token, std::string userID) {
    return m_remote->start(std::move(userID));
}

QCoro::Task<> Application::resetController(std::stop_token) { return m_remote->resetForSignOut(); }

void Application::quit() {
    if (m_shutDown) return;
    m_shutDown = true;
    m_shutdownTask.spawn([this](std::stop_token stop) -> QCoro::Task<> {
        co_await shutDown(stop);
        QCoreApplication::quit();
    });
}

QCoro::Task<bool> Application::endWithinBound(std::stop_token stop,
                                              std::function<QCoro::Task<>(std::stop_token)> work) {
    async::OneShot<bool> ended;
    std::stop_source bound;
    m_shutdownTask.spawn([work = std::move(work), ended, bound](std::stop_token) -> QCoro::Task<> {
        try {
            co_await work(bound.get_token());
        } catch (const async::Cancelled &) {
            // Stopped at the bound, which has told already.
        }
        ended.complete(true);
    });
    m_shutdownTask.spawn([this, ended, bound](std::stop_token timer) mutable -> QCoro::Task<> {
        co_await m_clock.sleepFor(timer, kReleaseBound);
        ended.complete(false);
        bound.request_stop();
    });
    co_return co_await ended.wait(stop);
}

QCoro::Task<> Application::shutDown(std::stop_token stop) {
    m_userSubscription = {};
    m_localHostSubscription = {};
    m_hostListTasks.cancel();
    m_signInTask.cancel();
    m_accountTask.stop();
    // Hosting stops first, so that nothing maps or starts the agent again; the model itself
    // goes with the application, once the main loop no longer runs.
    co_await m_host->stopHosting(stop);
    // The controller's session ends as a Disconnect ends it, also while it connects, so that
    // its direct tunnel removes its signalling document, and the host's direct tunnel stops, so
    // that its availability leaves the database and controllers read this host as off at once.
    auto controllerEnded = endWithinBound(stop, [this](std::stop_token) { return m_remote->disconnect(); });
    auto tunnelEnded = endWithinBound(stop, [this](std::stop_token) { return m_host->stopDirectTunnel(); });
    if (!co_await std::move(controllerEnded)) qCWarning(log::lifecycle) << "The controller's session did not end in time";
    if (!co_await std::move(tunnelEnded)) qCWarning(log::lifecycle) << "The host's direct tunnel did not end in time";
    // What the router maps stays through a sign-out, so it goes here even when no account is
    // signed in any more. A router that does not answer must not hold the end up for long.
    if (!co_await endWithinBound(stop, [this](std::stop_token bound) {
            return m_coordinator->releaseHostMappings(std::move(bound));
        })) {
        qCWarning(log::lifecycle) << "The router did not release the mappings in time";
    }
    m_supervisor.stop();
}

}  // namespace tolvan::shell

// tolvan-remote: the application. On a desktop it shows its tray item, the popover and the
// controller window; without a display it runs without views. The host's state changes go to
// standard error. SIGTERM, SIGINT and the menus' quit stop hosting and the agent, then the
// process ends.
#include "account/AppleWebAuthorization.h"
#include "log/Log.h"
#include "log/SystemLog.h"
#include "process/ShutdownSignals.h"
#include "shell/AppSettings.h"
#include "shell/Application.h"
#include "shell/DesktopViews.h"
#include "shell/InstanceLock.h"
#include "viewkit/theme/SceneGraphBackend.h"
#include "webauth/CallbackServer.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace tolvan;

namespace {

// A desktop session: an X or Wayland display to show the views on.
bool onDesktop() {
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
}

}  // namespace

int main(int argc, char **argv) {
    const bool desktop = onDesktop();
    if (desktop) {
        // A display that cannot be reached leaves the views off screen instead of ending the
        // application: the host still runs, with the stand-ins of the devices it cannot open.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "xcb;offscreen");
        shell::prepareViews();
    }
    std::unique_ptr<QCoreApplication> app =
        desktop ? std::make_unique<QApplication>(argc, argv) : std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvan-remote"));
    QCoreApplication::setApplicationVersion(QStringLiteral(TOLVAN_VERSION));
    // Closing a window never ends the application; only quitting does.
    if (desktop) QApplication::setQuitOnLastWindowClosed(false);
    // The browser's second invocation with a sign-in callback only hands it to the running one.
    if (const auto status = webauth::forwardCallbackArgument(QCoreApplication::arguments(),
                                                             account::kAppleCallbackScheme))
        return *status;
    // One instance per user: a later start ends at once, silently, and leaves the running one be.
    const shell::InstanceLock instance(shell::InstanceLock::defaultPath());
    if (instance.state() == shell::InstanceLock::State::otherInstance) return 0;
    if (instance.state() == shell::InstanceLock::State::failed) {
        std::fprintf(stderr, "tolvan-remote: %s\n", qPrintable(instance.failure()));
        return 1;
    }
    log::installSystemLog(QStringLiteral("tolvan-remote"));

    shell::AppSettings settings;
    try {
        settings = shell::AppSettings::load(shell::AppSettings::defaultFile());
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tolvan-remote: %s\n", e.what());
        return 2;
    }
    if (desktop) {
        const QString backend = viewkit::theme::chooseSceneGraphBackend(settings.sceneGraph);
        qCInfo(log::lifecycle, "The views draw with the scene graph's %s", qUtf8Printable(backend));
    }
    // The bundle is the folder two levels above Contents/MacOS/tolvan-remote.
    QDir bundle(QCoreApplication::applicationDirPath());
    bundle.cd(QStringLiteral("../.."));
    const shell::Application::Places places{
        bundle.absolutePath(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
        QDir::homePath(),
        qEnvironmentVariable("DISPLAY"),
        QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation),
    };

    auto application = std::make_unique<shell::Application>(std::move(settings), places);
    try {
        application->start();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tolvan-remote: %s\n", e.what());
        return 1;
    }
    process::ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &process::ShutdownSignals::received, app.get(),
                     [&application] { application->quit(); });
    std::unique_ptr<shell::DesktopViews> views;
    if (desktop) {
        views = std::make_unique<shell::DesktopViews>(
            application->account(), application->host(), application->hostSession().state(),
            application->remoteSession(), application->sessionLog(),
            application->updates(),
            shell::DesktopViews::Actions{
                .quit = [&application] { application->quit(); },
                .openUrl = [&application](const QUrl &url) { application->urlLauncher().open(url); },
                .stopSession = [&application](std::stop_token stop) { return application->stopSession(stop); },
                .resumeSession = [&application](std::stop_token stop) { return application->resumeSession(stop); },
                .commands = &application->hostCommands(),
                .permissions = &application->permissions(),
                .endControllerSession =
                    [&application](std::stop_token stop, host::ConnectedHostDevice device) {
                        return application->hostCommands().disconnectSession(stop, std::move(device));
                    },
                .removePreviousLink =
                    [&application](std::stop_token stop) { return application->ownership().removePreviousLink(stop); },
                .defaults = &application->defaults(),
            },
            stderr);
        views->show();
    }
    const int status = QCoreApplication::exec();
    views.reset();
    application.reset();
    return status;
}

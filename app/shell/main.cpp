// tolvan-remote: the application. It has no views yet: the host's state changes go to standard
// error. SIGTERM and SIGINT stop hosting and the agent, then the process ends.
#include "account/AppleWebAuthorization.h"
#include "log/Log.h"
#include "log/SystemLog.h"
#include "process/ShutdownSignals.h"
#include "shell/AppSettings.h"
#include "shell/Application.h"
#include "webauth/CallbackServer.h"

#include <QCoreApplication>
#include <QDir>
#include <QStandardPaths>

#include <cstdio>
#include <memory>
#include <stdexcept>

using namespace tolvan;

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("tolvan-remote"));
    // The browser's second invocation with a sign-in callback only hands it to the running one.
    if (const auto status = webauth::forwardCallbackArgument(QCoreApplication::arguments(),
                                                             account::kAppleCallbackScheme))
        return *status;
    log::installSystemLog(QStringLiteral("tolvan-remote"));

    shell::AppSettings settings;
    try {
        settings = shell::AppSettings::load(shell::AppSettings::defaultFile());
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tolvan-remote: %s\n", e.what());
        return 2;
    }
    // The bundle is the folder two levels above Contents/MacOS/tolvan-remote.
    QDir bundle(QCoreApplication::applicationDirPath());
    bundle.cd(QStringLiteral("../.."));
    const shell::Application::Places places{
        bundle.absolutePath(),
        QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation),
        QDir::homePath(),
        qEnvironmentVariable("DISPLAY"),
    };

    auto application = std::make_unique<shell::Application>(std::move(settings), places);
    bool started = false;
    try {
        started = application->start();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "tolvan-remote: %s\n", e.what());
        return 1;
    }
    if (!started) {
        std::fprintf(stderr, "tolvan-remote: another instance is running\n");
        return 0;
    }
    process::ShutdownSignals shutdownSignals;
    QObject::connect(&shutdownSignals, &process::ShutdownSignals::received, &app,
                     [&application] { application->quit(); });
    const int status = QCoreApplication::exec();
    application.reset();
    return status;
}

// tray-follow: shows the application's tray item following a connected-controller list that
// lines on standard input drive: "connect" adds a controller, "leave" empties the list. Each line
// is answered with "connected" or "idle" once the item has taken the new list. It runs until its
// input ends. The desktop test reads the icon from the screen with it, since connecting a real
// controller needs a whole hosting run.
#include "ShotStage.h"
#include "accountviews/RootContent.h"
#include "async/Observable.h"
#include "host/ConnectedHostDevice.h"
#include "shell/tray/TrayItem.h"

#include <QApplication>
#include <QFont>
#include <QQmlEngine>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace tolvan;

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    shots::ShotStage stage;
    accountviews::RootContent content([](QMenu &, bool) {});
    async::ChangeSignal changed;
    async::Published<std::vector<host::ConnectedHostDevice>> devices{{}, changed};
    // Signed out throughout: no signed-in panel is ever made.
    shell::tray::TrayItem tray(stage.engine, stage.layout, content, {}, stderr);
    tray.follow(devices);
    tray.show();

    QSocketNotifier input(0, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            QApplication::quit();
            return;
        }
        if (line == "connect") {
            devices.set({{protocol::Uuid::random(), std::nullopt, QStringLiteral("Controller"), {}}});
        } else if (line == "leave") {
            devices.set({});
        }
        std::puts(tray.connected() ? "connected" : "idle");
        std::fflush(stdout);
    });
    return QApplication::exec();
}

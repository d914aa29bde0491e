// dashboard-shots DIR: draws the host dashboard on the display in each of its states, over host
// and controller states in memory and a session log in a temporary folder, and writes one PNG per
// state into DIR ("dashboard-" and the state's name).
#include "ShotStage.h"
#include "async/testing/ManualClock.h"
#include "shell/dashboard/DashboardPresenters.h"
#include "shell/dashboard/DashboardTypes.h"
#include "shell/dashboard/testing/FakeDashboardSession.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QMenu>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QScreen>
#include <QStyle>
#include <QStyleFactory>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace tolvan;
using namespace std::chrono_literals;

namespace {

// Builds one dashboard over states held in memory, steps it through named scenes and saves a
// picture after each. A scene sets just what differs from the one before, so the list has to run
// in its order. The scenes write to the host, session and log objects, the presenters are built
// over those, and the QML window draws the presenters. Ids are made here from a small number
// placed in the last byte after a fixed first byte, so they are the same in every run: id(2) and
// id(3) differ in that byte alone.
protocol::Uuid id(std::uint8_t n) {
    protocol::Uuid::Bytes bytes{};
    bytes[0] = 0x40;
    bytes[15] = n;
    return protocol::Uuid(bytes);
}

// Waits in real time while events and rendering go on. The manual clock has no part in this wait.
void settle(int milliseconds = 250) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: dashboard-shots DIR\n", stderr);
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    // The application's look: Fusion's light palette and Inter.
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Asks the style just installed for its palette, so it must come after setStyle.
    QApplication::setPalette(QApplication::style()->standardPalette());
    shots::ShotStage stage;
    auto &engine = stage.engine;
    auto &layout = stage.layout;
    // Registered before the QML below is parsed, as that imports these types.
    dashboard::registerDashboardTypes();

    async::ManualClock clock;
    host::HostAppState host;
    hostsession::SessionState hostSession;
    dashboard::FakeDashboardSession session;
    // Declared ahead of the store, so on the way out the store is destroyed first and the folder
    // with its file is removed after.
    QTemporaryDir logDir;
    hostsession::RemoteSessionLogStore store(logDir.filePath("remote-session-log.json"), clock);
    dashboard::HostDashboard board(host, hostSession, clock, layout, {});
    // Most actions do nothing, as the pictures need only the looks. The update item is the
    // exception: it adds an entry that shows in the gear menu's picture.
    dashboard::DashboardHeader header(host, [] { return std::optional<QString>("ada@example.com"); },
                                      {.refreshHosts = [](std::stop_token) -> QCoro::Task<> { co_return; },
                                       .setKeepMacAwake = [](bool) {},
                                       .showRemoteLog = [] {},
                                       .openUrl = [](const QUrl &) {},
                                       .addUpdateItem = [](QMenu &menu) { menu.addAction("Check for Updates…"); },
                                       .quit = [] {}});
    // This action does its work, so the form can clear an error that a scene has put on the host
    // state.
    dashboard::MacsSection macs(host, session,
                                {.clearPairingError = [&host] { host.pairingError.set(std::nullopt); }});
    dashboard::DashboardShell shell(host, session, {});
    dashboard::RemoteSessionLogPresenter log(store);
    dashboard::PermissionOnboarding onboarding(host, {});
    dashboard::DashboardPresenters presenters({board, header, onboarding, macs, shell, log});

    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Window
        import Tolvan.Theme
        import Tolvan.Dashboard
        Window {
            id: window
            required property DashboardPresenters presenters
            width: PanelLayout.width; height: PanelLayout.height; visible: true; color: Theme.paper
            x: 200; y: 40
            HostDashboardPanel { anchors.fill: parent; presenters: window.presenters }
        })",
                      QUrl(QStringLiteral("qrc:/shots/DashboardShots.qml")));
    // The presenters property is declared required in the QML, so it has to be passed at creation;
    // setting it afterwards would be too late.
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(
        component.createWithInitialProperties({{"presenters", QVariant::fromValue(&presenters)}})));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }

    const host::ConnectedHostDevice phone{id(90), id(91), "Ada's iPhone", protocol::ControllerDeviceFamily::iPhone};
    const std::vector<protocol::RemoteDisplay> displays{{1, "Built-in Display", 1920, 1080, 1.0, true}};
    // Lives outside the scenes because one opens the menu and the next destroys it. The loop below
    // also tells from it how to take the picture.
    std::unique_ptr<QMenu> menu;
    const std::vector<std::pair<QString, std::function<void()>>> states{
        {"idle",
         [&] {
             host.statusMessage.set("Ready for remote connections.");
             host.pairCode.set("K7Q-2MX");
             // The observable is set as a whole, so the value is copied, changed in one field and
             // put back; the other fields keep what they had.
             auto readiness = host.readiness.value();
             readiness.controlPlaneReachable = true;
             host.readiness.set(readiness);
             host.keepAwakeStatus.set(host::KeepAwakeStatus::tolvanRemote);
         }},
        {"connected-controller",
         [&] {
             hostSession.availableDisplays.set(displays);
             // Matches the id of the one display in the list above.
             hostSession.activeDisplayID.set(1);
             hostSession.desktopInventoryAvailable.set(true);
             hostSession.availableDesktops.set({{1, 1, "Desktop 1", true}, {1, 2, "Desktop 2", false}});
             host.connectionState.set(protocol::HostConnectionState::connected());
             hostSession.connectedDevices.set({phone});
         }},
        {"route-banner-with-controller",
         [&] {
             // The phone from the scene before is still connected, so the banner appears together
             // with a controller.
             host.hasServiceError.set(true);
             host.serviceErrorCode.set("TR-ROUTE-502");
             host.serviceErrorMessage.set("The public route does not answer. Retrying automatically in 30 s.");
         }},
        {"route-banner",
         [&] {
             // Only the connection is taken away. The service error stays, which leaves the banner
             // on its own.
             hostSession.connectedDevices.set({});
             host.connectionState.set(protocol::HostConnectionState::offline());
         }},
        {"ownership-conflict-error",
         [&] {
             // The code is dropped here, while the error flag and its message stay set until the
             // next scene clears them.
             host.serviceErrorCode.set(std::nullopt);
             host.ownershipConflict.set(true);
             host.previousOwnerEmail.set("grace@example.com");
             board.setTransferError(QString("The control plane refused the transfer (403)."));
         }},
        {"mixed-mac-lists",
         [&] {
             // Takes back the conflict, the transfer error and the service error, none of which
             // would go away by themselves, before the lists are filled.
             board.setTransferError(std::nullopt);
             host.ownershipConflict.set(false);
             host.previousOwnerEmail.set(std::nullopt);
             host.hasServiceError.set(false);
             host.serviceErrorMessage.set(std::nullopt);
             // Two hosts go into the first list and one into the second. Their ids differ from
             // those of the paired Macs set next, so no Mac appears in both.
             session.model.hostAvailability.set({{{id(2), "Studio iMac", {}, {}, {}}, {id(3), "Office Mini", {}, {}, {}}},
                                                 {{id(4), "Cellar Server", {}, {}, {}}}});
             host.pairedMacs.set({{id(12), id(5), "Ada's MacBook Pro", {}, true, "accepted"},
                                  {id(13), id(6), "Attic Mac", {}, false, "accepted"}});
         }},
        {"incoming-and-waiting-pairs",
         [&] {
             // Setting replaces the whole list, so the two accepted pairs are written out again
             // beside the incoming and the requested one.
             host.pairedMacs.set({{id(12), id(5), "Ada's MacBook Pro", {}, true, "accepted"},
                                  {id(14), id(7), "Grace's iMac", {}, true, "incoming"},
                                  {id(15), id(8), "Lab Mac", {}, true, "requested"},
                                  {id(13), id(6), "Attic Mac", {}, false, "accepted"}});
         }},
        {"pair-form-error",
         [&] {
             // The form is opened and filled before the error is set. As the section holds an
             // action that clears this error, setting it last makes sure neither call can wipe it.
             macs.pairMac();
             macs.setEnteredPairCode("ZZ9-9ZZ");
             host.pairingError.set("No Mac shows this pair code.");
         }},
        {"gear-menu-open",
         [&] {
             // Closes the pair form left open by the scene before, so it is not behind the menu.
             macs.cancelPairing();
             menu = std::make_unique<QMenu>();
             header.fillSettingsMenu(*menu);
             // popup returns at once, where exec would block until the menu closed and the loop
             // would never reach the picture. The point is 40 pixels in from the window's right
             // edge and 50 down, turned into screen coordinates.
             menu->popup(window->mapToGlobal(QPoint(window->width() - 40, 50)));
         }},
        {"remote-log-empty",
         [&] {
             // Destroying the menu closes it and also switches the loop back to grabbing the
             // window alone.
             menu.reset();
             shell.showRemoteLog();
         }},
        {"remote-log-filled",
         [&] {
             // Times are counted back from the manual clock, so the entries lie in its past: the
             // earliest session starts three hours ago.
             const auto t0 = clock.wallTime() - 3h;
             const host::ConnectedHostDevice mac{id(92), std::nullopt, "Studio iMac", protocol::ControllerDeviceFamily::mac};
             const host::ConnectedHostDevice other{id(93), std::nullopt, "Browser", protocol::ControllerDeviceFamily::unknown};
             store.recordActivity(mac.id, mac, t0);
             // Two activities span a session. This one lasts 3725 s, which is 1 h 2 min 5 s; the
             // browser's below lasts 59 s, just short of a minute.
             store.recordActivity(mac.id, mac, t0 + 3725s);
             store.endSession(mac.id);
             store.recordActivity(other.id, other, t0 + 1h);
             store.recordActivity(other.id, other, t0 + 1h + 59s);
             store.endSession(other.id);
             // The phone's session runs from 10 to 2 minutes ago and is not ended, so the log also
             // has an entry without an endSession call.
             store.recordActivity(phone.id, phone, clock.wallTime() - 10min);
             store.recordActivity(phone.id, phone, clock.wallTime() - 2min);
         }},
    };
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    for (const auto &[name, enter] : states) {
        enter();
        clock.drain();
        settle();
        const bool whole = menu != nullptr;  // the menu is a window of its own
        // A grab of the window would miss the menu, so with a menu open that area of the screen is
        // taken instead. It starts at the window's corner and is 380 pixels wider, to leave room
        // for a menu that reaches past the right edge.
        const QImage shot = whole ? window->screen()->grabWindow(0, window->x(), window->y(), window->width() + 380,
                                                                 window->height()).toImage()
                                  : window->grabWindow();
        // The first picture that can't be written ends the run with 1, and later scenes are not
        // entered.
        if (!shot.save(dir.filePath("dashboard-" + name + ".png"))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(name));
            return 1;
        }
    }
    // Lets pending writes of the log finish while its temporary folder still exists.
    store.waitForSaves();
    return 0;
}

// account-sheet-shots DIR: draws the account-deletion sheet through its steps and the dashboard's
// permission onboarding in its states on the display, over models in memory, and writes one PNG
// per state into DIR.
#include "ShotStage.h"
#include "account/tests/InMemoryAccountSession.h"
#include "accountviews/AccountViewTypes.h"
#include "accountviews/DeleteAccountPresenter.h"
#include "async/OneShot.h"
#include "host/HostAppState.h"
#include "shell/dashboard/DashboardTypes.h"
#include "shell/dashboard/PermissionOnboarding.h"
#include "viewkit/theme/Overlays.h"

#include <QApplication>
#include <QDir>
#include <QEventLoop>
#include <QFont>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QQuickWindow>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

using namespace tolvan;

namespace {

using State = std::pair<QString, std::function<void()>>;

// Renders two pieces of interface, the deletion sheet and then the permission section, and saves a
// PNG of each state. This function builds a window from inline QML around a presenter, and returns
// null after printing the QML errors if that fails. The shoot function then walks a list of named
// states, changing the models, waiting and grabbing the window. States are not reset in between,
// so later ones build on earlier ones and the order of the lists matters. The program exits with 2
// for wrong arguments, 1 for a failed window or picture and 0 otherwise.
std::unique_ptr<QQuickWindow> makeWindow(QQmlEngine &engine, const char *qml, const char *property, QObject *presenter) {
    QQmlComponent component(&engine);
    component.setData(qml, QUrl(QStringLiteral("qrc:/shots/Shots.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(
        component.createWithInitialProperties({{property, QVariant::fromValue(presenter)}})));
    if (!window) std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
    return window;
}

// Each state entered, then drawn once the overlays' fades have settled.
bool shoot(QQuickWindow &window, const std::vector<State> &states, const QDir &dir, int settleMs) {
    // The change is applied first and the picture taken after the wait. The first picture that
    // can't be saved ends the run, so later states are neither entered nor drawn.
    for (const auto &[name, enter] : states) {
        enter();
        // A local event loop keeps animations and rendering going during the wait; a plain sleep
        // would freeze the fade halfway.
        QEventLoop settle;
        QTimer::singleShot(settleMs, &settle, &QEventLoop::quit);
        settle.exec();
        if (!window.grabWindow().save(dir.filePath(name + ".png"))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(name));
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: account-sheet-shots DIR\n", stderr);
        return 2;
    }
    // Qt Quick Controls takes its style before the first QML that imports it is loaded.
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    shots::ShotStage stage;
    auto &engine = stage.engine;
    // The inline QML imports these types, so they must be registered before a window is made.
    accountviews::registerAccountViewTypes();
    dashboard::registerDashboardTypes();
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    // The extra 100 ms lets the last frame of a fade land: a fade of 200 ms would give a wait of
    // 300 ms.
    const int settleMs = viewkit::theme::Overlays::fadeMilliseconds() + 100;

    // The deletion sheet of a signed-in password account; hosting stops when the state says so.
    account::InMemoryAccountSession session;
    // The password given here, secret1, is the one the last deletion state enters.
    session.identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1", true);
    session.model.applyCurrentUser();
    // Holds the stopping of the session open until a state completes it, which gives the working
    // state time to be drawn.
    auto stopped = std::make_shared<async::OneShot<bool>>();
    accountviews::DeleteAccountPresenter sheet(
        session.model, {.stopSession = [&stopped](std::stop_token stop) -> QCoro::Task<> {
                            // The variable is captured by reference and replaced for the second
                            // attempt. The copy keeps the object this attempt waits on alive and
                            // unchanged.
                            auto waiting = stopped;  // this attempt's own
                            co_await waiting->wait(stop);
                        },
                        .resumeSession = {}});
    sheet.present();
    auto sheetWindow = makeWindow(engine, R"(
        import QtQuick
        import QtQuick.Window
        import Tolvan.Theme
        import Tolvan.AccountViews
        Window {
            id: window
            required property DeleteAccountPresenter sheet
            width: PanelLayout.width; height: PanelLayout.height; visible: true; color: Theme.paper
            DeleteAccountView { anchors.fill: parent; sheet: window.sheet }
        })",
                                  "sheet", &sheet);
    if (!sheetWindow) return 1;
    const std::vector<State> deletion{
        {"delete-account-confirm", [] {}},
        {"delete-account-password",
         [&] {
             // The sheet must leave its confirm step before the password is entered.
             sheet.continueToDelete();
             sheet.setPassword("wrong-password");
         }},
        // Pressed: hosting is stopping, the sheet is locked under the overlay.
        {"delete-account-working", [&] { sheet.deleteWithPassword(); }},
        {"delete-account-error",
         [&] {
             // The failure is armed before the stop is completed, because completing it lets the
             // waiting attempt go on to reauthenticate.
             session.identity.failNext(identity::FakeIdentityClient::Op::Reauthenticate, identity::code::wrongPassword);
             stopped->complete(true);
             // Runs until the attempt has ended, so the picture shows its outcome and not the
             // overlay.
             async::runTask(sheet.idle());
         }},
        {"delete-account-alert",
         [&] {
             // A second attempt gets an object completed in advance, so it passes the stop without
             // waiting. The server's answer is queued before the attempt starts, too.
             stopped = std::make_shared<async::OneShot<bool>>();
             stopped->complete(true);
             session.pieces.server.enqueue(http::ScriptedResponse::json(200, R"({"status":"completed"})"));
             sheet.setPassword("secret1");
             sheet.deleteWithPassword();
             async::runTask(sheet.idle());
         }},
    };
    if (!shoot(*sheetWindow, deletion, dir, settleMs)) return 1;
    // The window goes before the second one is shown, and well before the presenter its QML is
    // bound to.
    sheetWindow.reset();

    // The onboarding over a host state written here.
    host::HostAppState state;
    dashboard::PermissionOnboarding onboarding(state, {});
    auto onboardingWindow = makeWindow(engine, R"(
        import QtQuick
        import QtQuick.Window
        import Tolvan.Theme
        import Tolvan.Dashboard
        Window {
            id: window
            required property PermissionOnboarding onboarding
            width: PanelLayout.width; height: 420; visible: true; color: Theme.paper
            PermissionOnboardingSection { width: parent.width; onboarding: window.onboarding }
        })",
                                       "onboarding", &onboarding);
    if (!onboardingWindow) return 1;
    using protocol::PermissionState;
    // Short names to keep the state tables below readable.
    const auto D = PermissionState::denied, G = PermissionState::granted;
    const std::vector<State> onboardingStates{
        {"onboarding-all-missing",
         [&] {
             // The event-posting permission is held apart from readiness and has to be set along
             // with it. It stays denied through the next state.
             state.readiness.set({.screenCapture = D, .accessibility = D, .launchAtLogin = D});
             state.eventPostingPermission.set(D);
         }},
        {"onboarding-restart-prompt",
         [&] {
             // Only accessibility is missing from readiness now, the case in which the prompt, its
             // question and an error are shown together.
             state.readiness.set({.screenCapture = G, .accessibility = D, .launchAtLogin = G});
             state.showPermissionRestartPrompt.set(true);
             state.permissionRestartQuestion.set(QStringLiteral("Added Tolvan Remote and turned it on?"));
             state.permissionRequestError.set(QStringLiteral("Could not open Accessibility settings. Please try again."));
         }},
        {"onboarding-start-at-login",
         [&] {
             // Launch at login is the one permission left denied. The error from the state before
             // is cleared explicitly, since nothing resets the host state between pictures.
             state.readiness.set({.screenCapture = G, .accessibility = G, .launchAtLogin = D});
             state.eventPostingPermission.set(G);
             state.permissionRequestError.set(std::nullopt);
         }},
    };
    return shoot(*onboardingWindow, onboardingStates, dir, settleMs) ? 0 : 1;
}

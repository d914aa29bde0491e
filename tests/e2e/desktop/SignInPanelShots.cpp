// sign-in-panel-shots DIR: draws the sign-in panel on the display in each of its states, over an
// account model with an identity service in memory, and writes one PNG per state into DIR.
#include "ShotStage.h"
#include "account/tests/InMemoryAccountSession.h"
#include "accountviews/AccountLoginPresenter.h"
#include "accountviews/AccountViewTypes.h"
#include "accountviews/RootContent.h"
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

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fputs("usage: sign-in-panel-shots DIR\n", stderr);
        return 2;
    }
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    shots::ShotStage stage;
    auto &engine = stage.engine;
    accountviews::registerAccountViewTypes();

    account::InMemoryAccountSession session;
    session.identity.addUser({"uid-1", "ada@example.com", true, {"password"}}, "secret1");
    accountviews::AccountLoginPresenter login(session.model, QStringLiteral("Tolvan Remote"));
    accountviews::RootContent content([](QMenu &, bool) {}, &login);

    QQmlComponent component(&engine);
    component.setData(R"(
        import QtQuick
        import QtQuick.Window
        import Tolvan.Theme
        import Tolvan.AccountViews
        Window {
            id: window
            required property RootContent content
            width: PanelLayout.width; height: PanelLayout.height; visible: true; color: Theme.paper
            AccountLoginPanel { anchors.fill: parent; content: window.content; menuButtonName: "settingsButton" }
        })",
                      QUrl(QStringLiteral("qrc:/shots/Shots.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(
        component.createWithInitialProperties({{"content", QVariant::fromValue<QObject *>(&content)}})));
    if (!window) {
        std::fprintf(stderr, "%s\n", qPrintable(component.errorString()));
        return 1;
    }

    const std::vector<std::pair<QString, std::function<void()>>> states{
        {"welcome", [] {}},
        {"sign-in-error",
         [&] {
             login.welcomeSignIn();
             login.setEmail("ada@example.com");
             login.setPassword("wrong-password");
             login.submit();
             session.settle();
         }},
        {"sign-up-mismatch",
         [&] {
             login.switchForm();
             login.setEmail("new@example.com");
             login.setPassword("secret1");
             login.setConfirmedPassword("secret2");
         }},
        {"verification-waiting",
         [&] {
             login.setConfirmedPassword("secret1");
             login.submit();
             session.settle();
         }},
        {"verification-verified",
         [&] {
             session.identity.verifyAtService("new@example.com");
             login.setSceneActive(false);
             login.setSceneActive(true);
             session.settle();
         }},
        // The provider sign-in waits for a browser that never answers here: the model works.
        {"working-overlay",
         [&] {
             login.goToSignIn();
             login.close();
             login.signInWithApple();
         }},
    };
    const QDir dir(QString::fromLocal8Bit(argv[1]));
    for (const auto &[name, enter] : states) {
        enter();
        // Past the overlay's fade: a frame drawn after the animations settled.
        QEventLoop settle;
        QTimer::singleShot(viewkit::theme::Overlays::fadeMilliseconds() + 100, &settle, &QEventLoop::quit);
        settle.exec();
        if (!window->grabWindow().save(dir.filePath(name + ".png"))) {
            std::fprintf(stderr, "could not write %s\n", qPrintable(name));
            return 1;
        }
    }
    session.model.closeWebAuthSession();
    session.settle();
    return 0;
}

// controller-window-shot: shows the controller window on the display, as the application makes
// it, and prints "shown" once its first frame is on screen; it runs until it is killed. The
// desktop test captures the window with it, since nothing in the application opens the window
// before the dashboard and the host picker exist.
#include "ShotStage.h"
#include "accountviews/BrandTheme.h"
#include "accountviews/ButtonStyles.h"
#include "accountviews/Overlays.h"
#include "accountviews/PanelLayout.h"
#include "accountviews/RootContent.h"
#include "accountviews/ViewTypes.h"
#include "viewer/ControllerWindow.h"

#include <QApplication>
#include <QFont>
#include <QQmlEngine>
#include <QQuickStyle>

#include <cstdio>
#include <utility>

using namespace tolvan;

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    shots::ShotStage stage;
    auto &layout = stage.layout;
    QQmlEngine engine;
    accountviews::RootContent content([](QMenu &, bool) {});
    viewer::ControllerWindow window(engine, layout, content);
    bool first = true;
    QObject::connect(&window.view(), &QQuickWindow::frameSwapped, &app, [&first] {
        if (!std::exchange(first, false)) return;
        std::puts("shown");
        std::fflush(stdout);
    });
    window.open();
    return QApplication::exec();
}

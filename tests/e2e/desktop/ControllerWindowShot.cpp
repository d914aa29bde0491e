// controller-window-shot: shows the controller window on the display, as the application makes
// it for a signed-out user, and prints "shown" once its first frame is on screen; it runs until it
// is killed. The desktop test captures the window with it, since nothing in the application opens
// the window before the dashboard and the host picker exist.
#include "ShotStage.h"
#include "accountviews/RootContent.h"
#include "async/SystemClock.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/VimbrelWindow.h"
#include "viewer/testing/FakePickerSession.h"
#include "viewer/testing/FakeWindowSession.h"
#include "viewer/testing/RecordingInputSession.h"

#include <QApplication>
#include <QQuickStyle>

#include <cstdio>
#include <memory>
#include <utility>

using namespace tolvan;

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    shots::ShotStage stage;
    async::SystemClock clock;
    viewer::FakeWindowSession session;
    viewer::FakePickerSession pickerSession;
    async::Observable<std::optional<QString>> userID;
    async::Observable<std::optional<QString>> email;
    viewer::VimbrelWindow presenter(session, {userID, email}, clock, std::make_shared<viewer::RecordingInputSession>(),
                                    {});
    viewer::HostPickerPresenter picker(pickerSession, true, clock);
    accountviews::RootContent content([](QMenu &, bool) {});
    viewer::ControllerWindow window(stage.engine, stage.layout, content, presenter, picker);
    bool first = true;
    QObject::connect(&window.view(), &QQuickWindow::frameSwapped, &app, [&first] {
        if (!std::exchange(first, false)) return;
        std::puts("shown");
        std::fflush(stdout);
    });
    window.open();
    return QApplication::exec();
}

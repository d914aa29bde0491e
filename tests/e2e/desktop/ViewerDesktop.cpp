// viewer-desktop [WIDTHxHEIGHT]: the controller window as the application makes it, its size
// remembered as given (1000x760 without one), over a controller session of its own that the test
// steers line by line on standard input, for the viewer's desktop test.
//   state NAME  puts the session into a state (loading, scanning, empty, hosts, selected, busy,
//               error, connecting, session, hidden, reconnecting, lost: reconnecting once the
//               screen has gone, letterbox) and prints "ready NAME"
//               once the window has drawn it;
//   shot PATH   saves the window's picture as PNG and prints "saved PATH";
//   where NAME  prints "at NAME X Y", the screen point at the centre of the item of that object
//               name (or "nowhere NAME");
//   display     the host adds a display (a session state changes while a menu may be open);
//   close, open closes the window as its close button does, and opens it again.
// Each input event the remote screen sends is printed as "sent <event>", each call of the host
// picker as "call <what>", "focused" when the picture has the keyboard focus, "menu shown" when a
// menu of the window opens, "menu item added" and "menu hidden" when it closes, "window shown" and
// "window hidden".
#include "ShotStage.h"
#include "accountviews/RootContent.h"
#include "async/SystemClock.h"
#include "controller/ReceivedVideo.h"
#include "input/XkbLockKeys.h"
#include "viewer/ControllerWindow.h"
#include "viewer/HostPickerPresenter.h"
#include "viewer/VideoSurface.h"
#include "viewer/VimbrelWindow.h"
#include "viewer/testing/RecordingInputSession.h"

#include <QApplication>
#include <QFont>
#include <QMenu>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickStyle>
#include <QSocketNotifier>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include <unistd.h>

using namespace tolvan;
using namespace std::chrono_literals;

namespace {

void say(const std::string &line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

// Says when a menu opens: the Display menu and the account menu are windows of their own.
class MenuWatch final : public QObject {
protected:
    bool eventFilter(QObject *watched, QEvent *event) override {
        if (qobject_cast<QMenu *>(watched) && event->type() == QEvent::Show) say("menu shown");
        if (qobject_cast<QMenu *>(watched) && event->type() == QEvent::Hide) say("menu hidden");
        if (qobject_cast<QMenu *>(watched) && event->type() == QEvent::ActionAdded) say("menu item added");
        return false;
    }
};

// The controller session as the window and the picker see it, steered by the test.
class DesktopSession final : public viewer::WindowSession, public viewer::HostPickerSession {
public:
    controller::RemoteSessionState model;
    bool connectable = false;
    std::optional<protocol::Uuid> busy;

    const controller::RemoteSessionState &state() const override { return model; }
    void setAppInBackground(bool inBackground) override { say(inBackground ? "call background" : "call foreground"); }
    void selectDisplay(std::uint32_t displayID) override { say("call display " + std::to_string(displayID)); }
    bool sendSystemAction(protocol::RemoteSystemAction) override {
        say("call system action");
        return true;
    }
    void refreshVideoView() override { say("call refresh video"); }
    QCoro::Task<> disconnect() override {
        say("call disconnect");
        co_return;
    }

    bool canConnect() const override { return connectable; }
    QString hostStatusText(const protocol::Uuid &hostID) const override {
        return hostID == busy ? QStringLiteral("Mac busy · In use on another device") : QStringLiteral("Online");
    }
    void selectHost(const protocol::Uuid &hostID) override {
        say("call select " + hostID.toString());
        model.selectedHostID.set(hostID);
    }
    void connect() override { say("call connect"); }
    void recheckBusyHost() override { say("call recheck"); }
    QCoro::Task<> refreshHosts(bool) override { co_return; }
    async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold) override { return {}; }
};

// The remote screen's input, printed as it is sent.
class PrintingInput final : public viewer::ViewerInputSession {
public:
    std::optional<protocol::RemoteDisplay> activeDisplay() const override {
        return protocol::RemoteDisplay{7, "Main", 1920, 1080};
    }
    QCoro::Task<> sendInput(protocol::RemoteInputEvent event) override {
        say("sent " + viewer::RecordingInputSession::describe(event));
        co_return;
    }
    QCoro::Task<> sendClipboardCommand(protocol::RemoteClipboardCommand command, QString) override {
        say(command.operation == protocol::RemoteClipboardOperation::copy ? "sent copy" : "sent paste");
        co_return;
    }
    QCoro::Task<> pasteLocalClipboard() override {
        say("sent paste local clipboard");
        co_return;
    }
};

protocol::OnlineHost host(const char *id, const char *name) {
    return {*protocol::Uuid::parse(std::string("00000000-0000-0000-0000-00000000000") + id), name, {}, std::nullopt,
            std::nullopt};
}

// A desktop of 1920 × 1080: a blue ground, a light window with a dark title bar, a white frame.
controller::VideoPicture desktopPicture() {
    using Plane = controller::VideoPicture::Plane;
    controller::VideoPicture picture(1920, 1080);
    const auto fill = [&](int x0, int y0, int x1, int y1, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
        for (int row = y0; row < y1; ++row)
            std::memset(picture.mutableData(Plane::Y) + row * picture.stride(Plane::Y) + x0, y, x1 - x0);
        for (int row = y0 / 2; row < y1 / 2; ++row) {
            std::memset(picture.mutableData(Plane::U) + row * picture.stride(Plane::U) + x0 / 2, u, (x1 - x0) / 2);
            std::memset(picture.mutableData(Plane::V) + row * picture.stride(Plane::V) + x0 / 2, v, (x1 - x0) / 2);
        }
    };
    fill(0, 0, 1920, 1080, 235, 128, 128);    // white edge
    fill(8, 8, 1912, 1072, 63, 190, 110);     // blue ground
    fill(480, 240, 1440, 840, 220, 128, 128);  // a window
    fill(480, 240, 1440, 300, 60, 128, 128);   // its title bar
    return picture;
}

// By object name among the visual children (a list's rows are not object children).
QQuickItem *find(QQuickItem *from, const QString &name) {
    if (from->objectName() == name) return from;
    for (QQuickItem *child : from->childItems()) {
        if (QQuickItem *found = find(child, name)) return found;
    }
    return nullptr;
}

}  // namespace

int main(int argc, char **argv) {
    QQuickStyle::setStyle(QStringLiteral("Basic"));
    QApplication app(argc, argv);
    app.setQuitOnLastWindowClosed(false);  // as the application: a closed window opens again
    shots::ShotStage stage;
    if (auto *x11 = qApp->nativeInterface<QNativeInterface::QX11Application>())
        input::setDetectableAutoRepeat(x11->display());  // as the application does

    async::SystemClock clock;
    DesktopSession session;
    async::Observable<std::optional<QString>> userID(QStringLiteral("user-1"));
    async::Observable<std::optional<QString>> email(QStringLiteral("ada@example.com"));
    input::XkbLockKeys lockKeys;
    viewer::VimbrelWindow window(session, {userID, email}, clock, std::make_shared<PrintingInput>(),
                                 {.logOut = [] { say("call log out"); },
                                  .capsLockState = [&lockKeys] { return lockKeys.capsLock(); }});
    viewer::HostPickerPresenter picker(session, true, clock);
    accountviews::RootContent content([&window](QMenu &menu, bool) { window.fillAccountMenu(menu); });
    content.setSignedIn(true);
    // A size remembered from before (the argument, as WIDTHxHEIGHT), by default tall enough for
    // the picker's list below its radar.
    QSize remembered(1000, 760);
    if (argc > 1) {
        const auto parts = QString::fromLocal8Bit(argv[1]).split(QLatin1Char('x'));
        if (parts.size() == 2) remembered = QSize(parts[0].toInt(), parts[1].toInt());
    }
    viewer::ControllerWindow shell(stage.engine, stage.layout, content, window, picker,
                                   {.load = [remembered] { return std::optional(remembered); }});
    auto &view = shell.view();

    const auto track = std::make_shared<controller::RemoteVideoTrack>("TR_screen");
    const auto hosts = controller::HostAvailability{{host("1", "Studio"), host("2", "Ada's MacBook Air")},
                                                    {host("3", "Office iMac")}};
    QObject::connect(&view, &QQuickWindow::activeFocusItemChanged, &app, [&view] {
        if (qobject_cast<viewer::VideoSurface *>(view.activeFocusItem())) say("focused");
    });

    MenuWatch menus;
    app.installEventFilter(&menus);
    QObject::connect(&view, &QWindow::visibleChanged, &app,
                     [](bool visible) { say(visible ? "window shown" : "window hidden"); });

    std::string pending;
    QObject::connect(&view, &QQuickWindow::frameSwapped, &app, [&pending] {
        if (!pending.empty()) say("ready " + std::exchange(pending, {}));
    });
    const auto setState = [&](const std::string &name) {
        auto &m = session.model;
        const bool sessionState =
            name == "session" || name == "hidden" || name == "reconnecting" || name == "letterbox";
        m.hasResolvedClientIdentity.set(name != "loading");
        m.hasResolvedHostAvailability.set(name != "loading" && name != "scanning");
        m.hostAvailability.set(name == "empty" || name == "loading" || name == "scanning"
                                   ? controller::HostAvailability{}
                                   : hosts);
        const bool picked = name == "selected" || name == "busy" || name == "error" || name == "connecting" ||
                            name == "lost" || sessionState;
        m.selectedHostID.set(picked ? std::optional(hosts.online[0].hostDeviceId) : std::nullopt);
        session.connectable = name == "selected" || name == "error" || name == "hosts";
        session.busy = name == "busy" ? std::optional(hosts.online[0].hostDeviceId) : std::nullopt;
        m.busyHostIDs.set(session.busy ? std::set{*session.busy} : std::set<protocol::Uuid>{});
        m.connectionError.set(name == "error" || name == "busy" || name == "connecting"
                                  ? std::optional(QStringLiteral("Studio did not answer. Check that it is online."))
                                  : std::nullopt);
        m.availableDisplays.set(sessionState ? std::vector<protocol::RemoteDisplay>{{7, "Main", 1920, 1080},
                                                                                    {8, "Side", 1280, 1024}}
                                             : std::vector<protocol::RemoteDisplay>{});
        m.activeDisplayID.set(sessionState ? std::optional<std::uint32_t>(7) : std::nullopt);
        m.connectedAt.set(sessionState ? std::optional(clock.wallTime() - 65s) : std::nullopt);
        m.statusMessage.set(name == "reconnecting" || name == "lost" ? QStringLiteral("Reconnecting to Studio…")
                            : name == "connecting" ? QStringLiteral("Connecting to Studio…")
                                                   : QStringLiteral("Connected to Studio"));
        m.connectionState.set(name == "reconnecting" || name == "lost" ? protocol::HostConnectionState::reconnecting(1)
                              : name == "connecting" ? protocol::HostConnectionState::connecting()
                              : sessionState         ? protocol::HostConnectionState::connected()
                                                     : protocol::HostConnectionState::offline());
        m.remoteVideoTrack.set(sessionState ? track : nullptr);
        if (name == "letterbox") view.resize(800, 600);
        QMetaObject::invokeMethod(
            &app,
            [&, name, sessionState] {
                if (name == "hidden" || name == "letterbox") window.hideMenuBar();
                else window.showMenuBar();
                if (sessionState) track->render(desktopPicture());
                pending = name;
                view.update();
            },
            Qt::QueuedConnection);
    };

    QSocketNotifier commands(0, QSocketNotifier::Read);
    std::string input;
    const auto run = [&](const std::string &line) {
        if (line.rfind("state ", 0) == 0) {
            setState(line.substr(6));
        } else if (line.rfind("where ", 0) == 0) {
            const auto name = line.substr(6);
            QQuickItem *item = find(view.rootObject(), QString::fromStdString(name));
            if (!item || !item->isVisible()) {
                say("nowhere " + name);
                return;
            }
            const QPointF centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2));
            say("at " + name + " " + std::to_string(qRound(centre.x())) + " " + std::to_string(qRound(centre.y())));
        } else if (line == "display") {
            session.model.availableDisplays.modify([](auto &displays) {
                const auto id = static_cast<std::uint32_t>(9 + displays.size());
                displays.push_back({id, "HDMI-" + std::to_string(id), 1920, 1080});
            });
        } else if (line == "close") {
            view.close();
        } else if (line == "open") {
            shell.open();
        } else if (line.rfind("shot ", 0) == 0) {
            const auto path = line.substr(5);
            if (view.grabWindow().save(QString::fromStdString(path), "PNG")) say("saved " + path);
            else say("not saved " + path);
        }
    };
    QObject::connect(&commands, &QSocketNotifier::activated, &app, [&] {
        char buffer[4096];
        const auto got = ::read(0, buffer, sizeof buffer);
        if (got <= 0) {
            QApplication::quit();
            return;
        }
        input.append(buffer, static_cast<std::size_t>(got));
        for (auto end = input.find('\n'); end != std::string::npos; end = input.find('\n')) {
            const auto line = input.substr(0, end);
            input.erase(0, end + 1);
            run(line);
        }
    });

    shell.open();
    return QApplication::exec();
}

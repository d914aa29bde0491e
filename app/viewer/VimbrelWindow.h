#pragma once
#include "async/Clock.h"
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "controller/RemoteSessionState.h"
#include "core/RemoteSystemAction.h"
#include "viewkit/NextTurnRefresh.h"

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointF>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QMenu;

namespace tolvan::controller {
class RemoteSessionModel;
}

namespace tolvan::viewer {

class VideoSurface;
class ViewerInputSession;

// What the controller window reads of the controller session besides its state, and what it calls.
class WindowSession {
public:
    virtual ~WindowSession() = default;
    virtual const controller::RemoteSessionState &state() const = 0;
    virtual void setAppInBackground(bool inBackground) = 0;
    virtual void selectDisplay(std::uint32_t displayID) = 0;
    virtual bool sendSystemAction(protocol::RemoteSystemAction action) = 0;
    virtual void refreshVideoView() = 0;
    virtual QCoro::Task<> disconnect() = 0;
};

// The window over the application's controller session. `model` must outlive this.
class RemoteWindowSession final : public WindowSession {
public:
    explicit RemoteWindowSession(controller::RemoteSessionModel &model) : m_model(model) {}

    const controller::RemoteSessionState &state() const override;
    void setAppInBackground(bool inBackground) override;
    void selectDisplay(std::uint32_t displayID) override;
    bool sendSystemAction(protocol::RemoteSystemAction action) override;
    void refreshVideoView() override;
    QCoro::Task<> disconnect() override;

private:
    controller::RemoteSessionModel &m_model;
};

// What the window reads of the account.
struct WindowAccount {
    const async::Observable<std::optional<QString>> &userID;
    const async::Observable<std::optional<QString>> &email;
};

// The controller window's presenter: which root the window shows (the sign-in panel, the
// loading layer, the host picker or the session), the recovery overlay over the signed-in
// content, the session's toolbar and status bar and their hiding, the session clock on the
// injected clock, the account menu, and the session's background state as the window is shown,
// hidden, minimised and restored. Main thread only.
class VimbrelWindow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(Screen screen READ screen NOTIFY changed)
    Q_PROPERTY(bool recovering READ recovering NOTIFY changed)
    Q_PROPERTY(bool recoveryHidesContent READ recoveryHidesContent NOTIFY changed)
    Q_PROPERTY(QString recoveryMessage READ recoveryMessage NOTIFY changed)
    Q_PROPERTY(bool menuBarHidden READ menuBarHidden NOTIFY changed)
    Q_PROPERTY(bool barsShown READ barsShown NOTIFY changed)
    Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
    Q_PROPERTY(bool showsClock READ showsClock NOTIFY changed)
    Q_PROPERTY(QString clockText READ clockText NOTIFY clockChanged)
    // Names the clipboard's two shortcuts over the remote screen.
    Q_PROPERTY(QString shortcutHint READ shortcutHint CONSTANT)
    // A new identity rebuilds the whole remote screen.
    Q_PROPERTY(QString surfaceIdentity READ surfaceIdentity NOTIFY changed)
public:
    // What the window shows: nobody signed in, the controller being prepared, the host picker,
    // a received remote screen.
    enum class Screen { SignIn, Loading, Picker, Session };
    Q_ENUM(Screen)
    struct Commands {
        std::function<void()> logOut;  // the application's sign-out sequence
        std::function<void()> deleteAccount{};  // none: the menu's item is disabled
        // The keyboard's Caps Lock now, read when the remote screen takes the focus.
        std::function<std::optional<bool>()> capsLockState{};
    };

    // `session`, `account` and `clock` must outlive this. `input` is the remote screen's input.
    VimbrelWindow(WindowSession &session, WindowAccount account, async::Clock &clock,
                  std::shared_ptr<ViewerInputSession> input, Commands commands, QObject *parent = nullptr);
    ~VimbrelWindow() override;

    Screen screen() const;
    bool recovering() const;
    // The recovery overlay hides what it covers when that is the host picker: its rows tell
    // nothing of the connection under way (a host that has gone still listed online), and the
    // overlay's logo would lie over their texts. Over a remote screen it lets the picture show.
    bool recoveryHidesContent() const { return recovering() && screen() == Screen::Picker; }
    QString recoveryMessage() const { return m_session.state().statusMessage.value(); }
    bool menuBarHidden() const { return m_menuBarHidden; }
    // The session's toolbar and status bar.
    bool barsShown() const { return !m_menuBarHidden; }
    QString statusText() const;
    bool showsClock() const { return m_session.state().connectedAt.value().has_value(); }
    QString clockText() const { return m_clockText; }
    static QString shortcutHint() { return QStringLiteral("Super+C copies from the Mac · Super+V pastes on it"); }
    QString surfaceIdentity() const;
    // The room's screen or the one over the direct tunnel.
    bool hasRemoteScreen() const {
        return m_session.state().remoteVideoTrack.value() || m_session.state().directVideoTrack.value();
    }

    Q_INVOKABLE void hideMenuBar() { setMenuBarHidden(true); }
    Q_INVOKABLE void showMenuBar() { setMenuBarHidden(false); }
    Q_INVOKABLE void missionControl();
    Q_INVOKABLE void refreshVideo() { m_session.refreshVideoView(); }
    Q_INVOKABLE void disconnect();
    Q_INVOKABLE void logOut();
    // Gives a remote screen made by the QML the session's picture and input.
    Q_INVOKABLE void attachSurface(tolvan::viewer::VideoSurface *surface);

    // The window's content shown (the window shown) or no longer shown (hidden).
    void contentShown(bool shown);
    // The person closed the window: a session, or a connection under way, ends as Disconnect
    // ends it, so that no session goes on behind a closed window.
    void windowClosed();
    // A window titled `title` was minimised (true) or restored from minimised (false).
    void windowMinimised(const QString &title, bool minimised);

    // The account menu's items: who is signed in, the account's items, "Log Out", the version.
    void fillAccountMenu(QMenu &menu);
    // The Display menu's items: every display of the session in its order, titled with its name,
    // the one shown now checked; choosing one asks the host for it.
    void fillDisplayMenu(QMenu &menu);
    // Opens the Display menu with its top-left corner at the global point. While it is open it
    // follows the session's displays; Escape, a click outside it and the window no longer shown
    // close it.
    Q_INVOKABLE void openDisplayMenu(QPointF globalPosition);

signals:
    void changed();
    void clockChanged();

private:
    void refresh();
    void setMenuBarHidden(bool hidden);
    void closeDisplayMenu();
    void followClock();
    QCoro::Task<> runClock(std::stop_token stop);

    WindowSession &m_session;
    WindowAccount m_account;
    async::Clock &m_clock;
    std::shared_ptr<ViewerInputSession> m_input;
    Commands m_commands;
    bool m_menuBarHidden = false;
    bool m_hadRemoteScreen = false;
    bool m_clockRunning = false;
    QString m_clockText;
    QPointer<QMenu> m_displayMenu;  // the one open
    viewkit::NextTurnRefresh m_modelsRefresh{*this, [this] { refresh(); }};
    async::TaskScope m_clockTask;
    async::TaskScope m_tasks;  // the buttons' tasks; last: stopped first
};

}  // namespace tolvan::viewer

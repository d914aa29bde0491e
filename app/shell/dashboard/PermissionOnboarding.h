#pragma once
#include "async/Observable.h"
#include "async/TaskScope.h"
#include "host/HostAppState.h"
#include "viewkit/ChangeAnnouncer.h"
#include "viewkit/NextTurnRefresh.h"

#include <QtQml/qqmlregistration.h>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stop_token>

namespace tolvan::dashboard {

// What the permission onboarding shows for the host's state: which rows, the restart prompt and
// the error line, and whether it shows at all.
struct OnboardingRows {
    bool screenRecording = false;
    bool accessibility = false;  // with the help steps after it
    bool remoteControl = false;  // with its explanation after it
    bool startAtLogin = false;
    // Raised by a permission request and shown until both accessibility and event posting are
    // granted: once they are, there is nothing left to reopen for.
    bool restartPrompt = false;
    QString restartQuestion;
    std::optional<QString> error;
    bool shown() const { return screenRecording || accessibility || remoteControl || startAtLogin || restartPrompt; }
    friend bool operator==(const OnboardingRows &, const OnboardingRows &) = default;
};
OnboardingRows onboardingRows(const host::HostAppState &state);

// The presenter of the dashboard's permission onboarding: the rows and texts as properties that
// follow the host's state, and the buttons' operations, each started as a task of its own (a
// second press starts another). Main thread only.
class PermissionOnboarding : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(bool shown READ shown NOTIFY changed)
    Q_PROPERTY(bool screenRecordingShown READ screenRecordingShown NOTIFY changed)
    Q_PROPERTY(bool accessibilityShown READ accessibilityShown NOTIFY changed)
    Q_PROPERTY(bool remoteControlShown READ remoteControlShown NOTIFY changed)
    Q_PROPERTY(bool startAtLoginShown READ startAtLoginShown NOTIFY changed)
    Q_PROPERTY(bool restartPromptShown READ restartPromptShown NOTIFY changed)
    Q_PROPERTY(QString restartQuestion READ restartQuestion NOTIFY changed)
    Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
    Q_PROPERTY(bool showsError READ showsError NOTIFY changed)
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(QStringList helpSteps READ helpSteps CONSTANT)
    Q_PROPERTY(QString remoteControlExplanation READ remoteControlExplanation CONSTANT)
public:
    using Operation = std::function<QCoro::Task<>(std::stop_token)>;
    // An operation left empty leaves its button inert.
    struct Commands {
        Operation grantScreenRecording{};  // the request, then a refresh of the local state
        Operation grantAccessibility{};
        Operation requestRemoteControl{};
        Operation enableStartAtLogin{};
        Operation quitAndReopen{};
    };

    // `state` must outlive this.
    PermissionOnboarding(const host::HostAppState &state, Commands commands, QObject *parent = nullptr);

    const OnboardingRows &rows() const { return m_rows; }
    bool shown() const { return m_rows.shown(); }
    bool screenRecordingShown() const { return m_rows.screenRecording; }
    bool accessibilityShown() const { return m_rows.accessibility; }
    bool remoteControlShown() const { return m_rows.remoteControl; }
    bool startAtLoginShown() const { return m_rows.startAtLogin; }
    bool restartPromptShown() const { return m_rows.restartPrompt; }
    QString restartQuestion() const { return m_rows.restartQuestion; }
    QString errorText() const { return m_rows.error.value_or(QString()); }
    bool showsError() const { return m_rows.error.has_value(); }
    static QString title() { return QStringLiteral("Permissions required"); }
    static QStringList helpSteps();
    static QString remoteControlExplanation();

    Q_INVOKABLE void grantScreenRecording() { start(m_commands.grantScreenRecording); }
    Q_INVOKABLE void grantAccessibility() { start(m_commands.grantAccessibility); }
    Q_INVOKABLE void requestRemoteControl() { start(m_commands.requestRemoteControl); }
    Q_INVOKABLE void enableStartAtLogin() { start(m_commands.enableStartAtLogin); }
    Q_INVOKABLE void quitAndReopen() { start(m_commands.quitAndReopen); }

signals:
    void changed();

private:
    void update();
    void start(const Operation &operation);

    const host::HostAppState &m_state;
    Commands m_commands;
    OnboardingRows m_rows;
    viewkit::ChangeAnnouncer m_announcer{*this, QMetaMethod::fromSignal(&PermissionOnboarding::changed)};
    viewkit::NextTurnRefresh m_refresh{*this, [this] { update(); }};
    async::TaskScope m_tasks;  // last: destroyed first
};

}  // namespace tolvan::dashboard

#include "shell/dashboard/PermissionOnboarding.h"

namespace tolvan::dashboard {

using protocol::PermissionState;

namespace {

bool missing(PermissionState state) { return state == PermissionState::denied || state == PermissionState::restricted; }

}  // namespace

OnboardingRows onboardingRows(const host::HostAppState &state) {
    const auto &readiness = state.readiness.value();
    const auto eventPosting = state.eventPostingPermission.value();
    OnboardingRows rows;
    rows.screenRecording = missing(readiness.screenCapture);
    rows.accessibility = missing(readiness.accessibility);
    rows.remoteControl = missing(eventPosting);
    // Restricted: this build cannot start at login at all (only the installed one can); the host
    // status card says so, and nothing here could grant it.
    rows.startAtLogin = readiness.launchAtLogin == PermissionState::denied;
    const bool bothGranted = readiness.accessibility == PermissionState::granted && eventPosting == PermissionState::granted;
    rows.restartPrompt = state.showPermissionRestartPrompt.value() && !bothGranted;
    rows.restartQuestion = state.permissionRestartQuestion.value();
    rows.error = state.permissionRequestError.value();
    return rows;
}

PermissionOnboarding::PermissionOnboarding(const host::HostAppState &state, Commands commands, QObject *parent)
    : QObject(parent), m_state(state), m_commands(std::move(commands)) {
    m_rows = onboardingRows(m_state);
    m_refresh.follow(m_state.changed);
}

void PermissionOnboarding::update() {
    m_rows = onboardingRows(m_state);
    m_announcer.announce();
}

void PermissionOnboarding::start(const Operation &operation) {
    if (!operation) return;
    m_tasks.spawn([operation](std::stop_token stop) { return operation(std::move(stop)); });
}

// On X11 nothing is granted to one application: every client of an X server whose XTest
// extension is there may post input, so the steps lead to such a session.
QStringList PermissionOnboarding::helpSteps() {
    return {QStringLiteral("Why is control not allowed?"),
            QStringLiteral("1. Log out, and at the login screen choose an Xorg (X11) session, not Wayland."),
            QStringLiteral("2. Log in and start Tolvan Remote again."),
            QStringLiteral("3. Still missing? Run xdpyinfo in a terminal: its extensions must list XTEST."),
            QStringLiteral("4. Grant opens the help page with these steps; return here when done.")};
}

QString PermissionOnboarding::remoteControlExplanation() {
    return QStringLiteral("This desktop's X server has not allowed mouse and keyboard control. Log in to an Xorg "
                          "session, then quit and reopen Tolvan Remote.");
}

}  // namespace tolvan::dashboard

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
    rows.startAtLogin = missing(readiness.launchAtLogin);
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
    emit changed();
}

void PermissionOnboarding::start(const Operation &operation) {
    if (!operation) return;
    m_tasks.spawn([operation](std::stop_token stop) { return operation(std::move(stop)); });
}

QStringList PermissionOnboarding::helpSteps() {
    return {QStringLiteral("Can't find Tolvan Remote in Settings?"),
            QStringLiteral("1. Open System Settings → Privacy & Security → Accessibility (Device Control and Data "
                           "Access on newer macOS)."),
            QStringLiteral("2. Click + at the bottom of the app list."),
            QStringLiteral("3. Open Applications, select /Applications/Tolvan Remote.app, then click Open."),
            QStringLiteral("4. Turn on the Tolvan Remote switch and return here.")};
}

QString PermissionOnboarding::remoteControlExplanation() {
    return QStringLiteral("macOS has not yet allowed mouse and keyboard control. Approve the macOS prompt, then quit "
                          "and reopen Tolvan Remote.");
}

}  // namespace tolvan::dashboard

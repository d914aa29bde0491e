#include "host/LocalState.h"

#include "defaults/Defaults.h"
#include "host/ErrorText.h"
#include "log/Log.h"

namespace tolvan::host {

using protocol::PermissionState;

LocalState::LocalState(HostAppContext &context, HostSession &session) : m_context(context), m_session(session) {}

QCoro::Task<> LocalState::refreshLocalState(std::stop_token stop) {
    auto &state = m_context.state;
    // The snapshot is read once, before the only wait; the other inputs after it.
    const auto snapshot = m_context.collaborators.permissionCoordinator->permissionSnapshot();
    state.eventPostingPermission.set(snapshot.eventPosting);
    if (snapshot.accessibility == PermissionState::granted && snapshot.eventPosting == PermissionState::granted) {
        state.permissionRequestError.set(std::nullopt);
    }
    if (snapshot.screenCapture == PermissionState::granted && !m_session.hasDisplayInventory()) {
        const auto failure = co_await failureText([&] { return m_session.refreshDisplayInventory(stop); });
        throwIfStopped(stop);
        if (failure) qCCritical(log::hostInventory, "Display inventory unavailable: %s", qUtf8Printable(*failure));
    }
    const auto connection = state.connectionState.value().kind();
    state.readiness.set(protocol::HostReadiness{
        .screenCapture = snapshot.screenCapture,
        .accessibility = snapshot.accessibility,
        .launchAtLogin = snapshot.launchAtLogin,
        .controlPlaneReachable = state.installation.value().has_value() && !state.hasServiceError.value(),
        .transportReachable = connection == protocol::HostConnectionState::Kind::connected ||
                              connection == protocol::HostConnectionState::Kind::viewOnly,
    });
}

void LocalState::refreshKeepAwakeStatus() {
    auto &power = *m_context.collaborators.powerStateCoordinator;
    auto status = KeepAwakeStatus::disabled;
    QString holder;
    if (power.isKeepAwakeRunning()) {
        status = KeepAwakeStatus::tolvanRemote;
    } else if (const auto external = power.externalKeepAwake()) {
        status = KeepAwakeStatus::external;
        holder = *external;
    }
    if (holder != m_context.state.keepAwakeHolder.value()) m_context.state.keepAwakeHolder.set(holder);
    m_context.state.keepAwakeStatus.set(status);
}

void LocalState::restoreKeepAwake() {
    auto &power = *m_context.collaborators.powerStateCoordinator;
    const bool wanted = m_context.platform.defaults.boolean(power.preferenceKey()).value_or(false);
    if (wanted && !power.isKeepAwakeRunning()) {
        try {
            power.startCaffeinate();
        } catch (const std::exception &e) {
            m_context.state.statusMessage.set(QStringLiteral("Could not keep this Mac awake: ") + describeError(e));
            return;
        }
    }
    refreshKeepAwakeStatus();
}

}  // namespace tolvan::host

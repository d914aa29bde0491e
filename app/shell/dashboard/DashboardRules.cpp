#include "shell/dashboard/DashboardRules.h"

#include "accountviews/BrandTheme.h"

#include <algorithm>
#include <cmath>

namespace tolvan::dashboard {

using Kind = protocol::HostConnectionState::Kind;

HostStatus hostStatus(const host::HostAppState &state, const hostsession::SessionState &session) {
    if (!session.connectedDevices.value().empty()) {
        switch (state.connectionState.value().kind()) {
            case Kind::offline:
            case Kind::disconnected:
                return {QStringLiteral("Online"), DashboardColours::good()};
            case Kind::connecting:
                return {QStringLiteral("Connecting"), DashboardColours::transitional()};
            case Kind::waitingForApproval:
                return {QStringLiteral("Awaiting approval"), DashboardColours::transitional()};
            case Kind::connected:
                return {QStringLiteral("Connected"), DashboardColours::good()};
            case Kind::viewOnly:
                return {QStringLiteral("View only"), DashboardColours::transitional()};
            case Kind::permissionRequired:
                return {QStringLiteral("Permission required"), DashboardColours::transitional()};
            case Kind::reconnecting:
                return {QStringLiteral("Reconnecting"), DashboardColours::transitional()};
        }
    }
    if (state.hasServiceError.value()) return {QStringLiteral("Offline"), accountviews::BrandTheme::brandRed()};
    if (!state.pairCode.value()) return {QStringLiteral("Checking"), DashboardColours::neutral()};
    if (state.readiness.value().controlPlaneReachable) return {QStringLiteral("Online"), DashboardColours::good()};
    return {QStringLiteral("Offline"), accountviews::BrandTheme::brandRed()};
}

QString Banner::messageHtml() const {
    if (messageEmphasis.isEmpty()) return messageLead.toHtmlEscaped();
    return messageLead.toHtmlEscaped() + QStringLiteral("<b>") + messageEmphasis.toHtmlEscaped() +
           QStringLiteral("</b>") + messageTail.toHtmlEscaped();
}

Banner banner(const host::HostAppState &state, const hostsession::SessionState &session, bool isTransferringMac,
              const std::optional<QString> &transferError) {
    Banner b;
    b.shown = state.hasServiceError.value();
    const bool conflict = state.ownershipConflict.value();
    const auto &code = state.serviceErrorCode.value();
    if (conflict) {
        b.title = QStringLiteral("Linked to Another Account");
    } else {
        if (code && code->startsWith(QStringLiteral("TR-ROUTE-")))
            b.title = session.connectedDevices.value().empty() ? QStringLiteral("Remote route unavailable")
                                                               : QStringLiteral("Public route unavailable");
        else
            b.title = QStringLiteral("Connection lost");
        if (code) b.title += QStringLiteral(" · ") + *code;
    }
    const auto &email = state.previousOwnerEmail.value();
    const auto &errorMessage = state.serviceErrorMessage.value();
    if (conflict && email) {
        b.messageLead = QStringLiteral("This Mac is linked to ");
        b.messageEmphasis = *email;
        b.messageTail = QStringLiteral(". Remove it from that account to use this Mac.");
    } else if (conflict) {
        b.messageLead =
            QStringLiteral("This Mac is linked to another account. Remove the previous link to use this Mac.");
    } else if (errorMessage && !errorMessage->isEmpty()) {
        b.messageLead = *errorMessage;
    } else if (!state.statusMessage.value().isEmpty()) {
        b.messageLead = state.statusMessage.value();
    } else {
        b.messageLead = QStringLiteral("Connection unavailable.");
    }
    b.offersRemove = conflict;
    b.removeEnabled = !isTransferringMac;
    b.transferError = transferError;
    return b;
}

std::optional<QString> activeDisplayName(const hostsession::SessionState &session) {
    const auto &active = session.activeDisplayID.value();
    if (!active) return std::nullopt;
    for (const auto &display : session.availableDisplays.value())
        if (display.displayID == *active) return QString::fromStdString(display.name);
    return std::nullopt;
}

namespace {

QString familyIcon(protocol::ControllerDeviceFamily family) {
    switch (family) {
        case protocol::ControllerDeviceFamily::iPhone:
            return QStringLiteral("iphone");
        case protocol::ControllerDeviceFamily::iPad:
            return QStringLiteral("ipad");
        case protocol::ControllerDeviceFamily::mac:
            return QStringLiteral("desktopcomputer");
        case protocol::ControllerDeviceFamily::unknown:
            break;
    }
    return QStringLiteral("display");
}

}  // namespace

std::optional<QString> statusNotice(const host::HostAppState &state, const Banner &banner) {
    if (banner.shown) return std::nullopt;
    if (banner.transferError) return banner.transferError;
    const auto &message = state.statusMessage.value();
    if (message.startsWith(QStringLiteral("Could not "))) return message;
    return std::nullopt;
}

SessionArea sessionArea(const host::HostAppState &state, const hostsession::SessionState &session) {
    SessionArea area;
    const auto &devices = session.connectedDevices.value();
    if (devices.empty()) {
        area.icon = QStringLiteral("display");
        area.headline = QStringLiteral("No devices connected");
        area.subtitle = QStringLiteral("Connect from your remote device.");
    } else {
        const auto &device = devices.front();
        area.deviceConnected = true;
        area.device = device;
        area.icon = familyIcon(device.family);
        area.headline = device.displayName;
        area.subtitle = activeDisplayName(session).value_or(QStringLiteral("Remote session active"));
    }
    area.showsStrip = !state.ownershipConflict.value();
    area.displaysValue = QString::number(session.availableDisplays.value().size());
    area.desktopsValue = session.desktopInventoryAvailable.value()
                             ? QString::number(session.availableDesktops.value().size())
                             : QStringLiteral("—");
    return area;
}

StatusCard statusCard(const host::HostAppState &state, const hostsession::SessionState &session) {
    StatusCard card;
    card.status = hostStatus(state, session);
    card.startAtLogin = state.readiness.value().launchAtLogin == protocol::PermissionState::granted
                            ? StatusValue{QStringLiteral("Enabled"), true}
                            : StatusValue{QStringLiteral("Disabled"), false};
    switch (state.keepAwakeStatus.value()) {
        case host::KeepAwakeStatus::external:
            // Another process holds it; named only when that process says for whom.
            card.keepAwake = StatusValue{state.keepAwakeHolder.value().isEmpty()
                                             ? QStringLiteral("Active")
                                             : QStringLiteral("Active · ") + state.keepAwakeHolder.value(),
                                         true};
            break;
        case host::KeepAwakeStatus::tolvanRemote:
            card.keepAwake = StatusValue{QStringLiteral("Enabled"), true};
            break;
        case host::KeepAwakeStatus::disabled:
            break;
    }
    card.pairCode = state.pairCode.value();
    return card;
}

QString copyHelp(bool copied) {
    return copied ? QStringLiteral("Copied") : QStringLiteral("Copy Pair Code");
}

QString copyAccessibilityLabel(const QString &pairCode) {
    return QStringLiteral("Copy Pair Code ") + pairCode;
}

std::optional<double> panelHeight(double measured, double available) {
    if (!std::isfinite(measured) || measured <= 0) return std::nullopt;
    const double height = std::ceil(measured);
    if (std::isfinite(available) && available > 0) return std::min(height, std::floor(available));
    return height;
}

}  // namespace tolvan::dashboard

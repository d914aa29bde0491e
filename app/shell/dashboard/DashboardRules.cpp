/*
 * Turns the host's and the session's state into the texts, colours and rows the dashboard draws.
 * The functions keep nothing between calls, so equal inputs give equal results. Some build on
 * others: statusCard takes its label from hostStatus and is then laid out by statusRows,
 * sessionArea feeds inventoryFigures, and statusNotice needs the finished Banner to know what is
 * already on show.
 */
#include "shell/dashboard/DashboardRules.h"

#include "viewkit/theme/BrandTheme.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace tolvan::dashboard {

using Kind = protocol::HostConnectionState::Kind;
using viewkit::theme::BrandTheme;

// With a device connected, the connection state decides, and offline or disconnected still reads
// "Online". A kind the switch does not list would go on to the checks below, as when no device is
// connected.
HostStatus hostStatus(const host::HostAppState &state, const hostsession::SessionState &session) {
    const QColor good = BrandTheme::dashboardGood();
    const QColor transitional = BrandTheme::dashboardWarning();
    if (!session.connectedDevices.value().empty()) {
        switch (state.connectionState.value().kind()) {
            case Kind::offline:
            case Kind::disconnected:
                return {QStringLiteral("Online"), good};
            case Kind::connecting:
                return {QStringLiteral("Connecting"), transitional};
            case Kind::waitingForApproval:
                return {QStringLiteral("Awaiting approval"), transitional};
            case Kind::connected:
                return {QStringLiteral("Connected"), good};
            case Kind::viewOnly:
                return {QStringLiteral("View only"), transitional};
            case Kind::permissionRequired:
                return {QStringLiteral("Permission required"), transitional};
            case Kind::reconnecting:
                return {QStringLiteral("Reconnecting"), transitional};
        }
    }
    // The order matters: an error outranks a missing pair code, and a missing pair code outranks
    // reachability. With no device, no error and no pair code the label is "Checking" even if the
    // control plane is reachable; once the code is there, an unreachable control plane gives
    // "Offline".
    if (state.hasServiceError.value()) return {QStringLiteral("Offline"), BrandTheme::brandRed()};
    if (!state.pairCode.value()) return {QStringLiteral("Checking"), BrandTheme::dashboardNeutral()};
    if (state.readiness.value().controlPlaneReachable) return {QStringLiteral("Online"), good};
    return {QStringLiteral("Offline"), BrandTheme::brandRed()};
}

QColor badgeFill(const HostStatus &status) {
    return BrandTheme::faded(status.colour, 0.09);
}

QColor badgeBorder(const HostStatus &status) {
    return BrandTheme::faded(status.colour, 0.22);
}

QString chevron(bool expanded) {
    return expanded ? QStringLiteral("▾") : QStringLiteral("▸");
}

// Each part is escaped by itself and the bold tags are added afterwards; escaping the joined text
// would show the tags as characters. The tail is used only together with an emphasis.
QString Banner::messageHtml() const {
    if (messageEmphasis.isEmpty()) return messageLead.toHtmlEscaped();
    return messageLead.toHtmlEscaped() + QStringLiteral("<b>") + messageEmphasis.toHtmlEscaped() +
           QStringLiteral("</b>") + messageTail.toHtmlEscaped();
}

Banner banner(const host::HostAppState &state, const hostsession::SessionState &session, bool isTransferringMac,
              const std::optional<QString> &transferError) {
    Banner b;
    // Only a service error shows the banner; an ownership conflict alone does not. The other
    // fields are filled even while it is hidden, and statusNotice reads transferError in that
    // case.
    b.shown = state.hasServiceError.value();
    const bool conflict = state.ownershipConflict.value();
    const auto &code = state.serviceErrorCode.value();
    if (conflict) {
        b.title = QStringLiteral("Linked to Another Account");
    } else {
        // For example, the code TR-ROUTE-7 with no device connected gives "Remote route
        // unavailable · TR-ROUTE-7", and with one connected "Public route unavailable ·
        // TR-ROUTE-7". Other codes, or none, give "Connection lost". During a conflict this branch
        // is skipped, so that title carries no code.
        if (code && code->startsWith(QStringLiteral("TR-ROUTE-")))
            b.title = session.connectedDevices.value().empty() ? QStringLiteral("Remote route unavailable")
                                                               : QStringLiteral("Public route unavailable");
        else
            b.title = QStringLiteral("Connection lost");
        if (code) b.title += QStringLiteral(" · ") + *code;
    }
    const auto &email = state.previousOwnerEmail.value();
    const auto &errorMessage = state.serviceErrorMessage.value();
    // The first match wins: a conflict hides the service's own message, and that message comes
    // before the general status message. The last branch keeps the message from being empty.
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
    // No active display and an active ID missing from the list both give none, for which
    // sessionArea shows "Remote session active".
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
            // Leaves the switch for the generic symbol below, the same one sessionArea uses when
            // no device is connected.
            break;
    }
    return QStringLiteral("display");
}

}  // namespace

std::optional<QString> statusNotice(const host::HostAppState &state, const Banner &banner) {
    if (banner.shown) return std::nullopt;
    // Reached only while the banner is hidden, so the transfer error is not shown twice. It comes
    // before the status message.
    if (banner.transferError) return banner.transferError;
    const auto &message = state.statusMessage.value();
    // The failure is recognised by its wording alone, and the match is case-sensitive: "Could not
    // refresh" is shown, "Refresh failed" is not. A failure message worded differently would not
    // appear here.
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
        // Only the first device is shown, and it is the one stored in the area; further connected
        // devices do not change the card.
        const auto &device = devices.front();
        area.deviceConnected = true;
        area.device = device;
        area.icon = familyIcon(device.family);
        area.headline = device.displayName;
        area.subtitle = activeDisplayName(session).value_or(QStringLiteral("Remote session active"));
    }
    area.showsStrip = !state.ownershipConflict.value();
    area.displaysValue = QString::number(session.availableDisplays.value().size());
    // A dash means the desktops are not known, while "0" means the inventory is available and
    // empty. The display count has no such flag and is simply the size of the list.
    area.desktopsValue = session.desktopInventoryAvailable.value()
                             ? QString::number(session.availableDesktops.value().size())
                             : QStringLiteral("—");
    return area;
}

StatusCard statusCard(const host::HostAppState &state, const hostsession::SessionState &session) {
    StatusCard card;
    card.status = hostStatus(state, session);
    // Any state other than granted reads as "Disabled".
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
        // Leaves keepAwake empty, which statusRows turns into the "Enable" button.
        case host::KeepAwakeStatus::disabled:
            break;
    }
    card.pairCode = state.pairCode.value();
    return card;
}

std::vector<StatusRow> statusRows(const StatusCard &card) {
    using Trailing = StatusRow::Trailing;
    // The values follow the field order of StatusRow, so moving a field there means changing this
    // too. A negative value gets red text and a transparent dot. As statusCard fills the card,
    // only start at login can be negative, since its keep-awake values are always positive.
    const auto valueRow = [](QString key, QString symbol, QString title, const StatusValue &value) {
        return StatusRow{std::move(key),
                         std::move(symbol),
                         std::move(title),
                         Trailing::value,
                         value.text,
                         value.positive ? BrandTheme::dashboardIcon() : BrandTheme::brandRed(),
                         value.positive ? BrandTheme::dashboardGood() : QColor(Qt::transparent)};
    };
    std::vector<StatusRow> rows;
    rows.push_back(valueRow(QStringLiteral("startAtLogin"), QStringLiteral("gearshape"),
                            QStringLiteral("Start at login"), card.startAtLogin));
    if (card.keepAwake)
        rows.push_back(valueRow(QStringLiteral("keepAwake"), QStringLiteral("moon"), QStringLiteral("Keep Mac awake"),
                                *card.keepAwake));
    else
        rows.push_back({QStringLiteral("keepAwake"), QStringLiteral("moon"), QStringLiteral("Keep Mac awake"),
                        Trailing::enableButton, {}, {}, {}});
    // The row carries no code itself, only whether there is one to copy; the text and colours stay
    // at their defaults, as in the "Enable" row.
    rows.push_back({QStringLiteral("pairCode"), QStringLiteral("number"), QStringLiteral("Pair Code"),
                    card.pairCode ? Trailing::copyButton : Trailing::unavailable, {}, {}, {}});
    return rows;
}

std::vector<InventoryFigure> inventoryFigures(const SessionArea &area) {
    return {{QStringLiteral("displays"), QStringLiteral("Displays"), QStringLiteral("display"), area.displaysValue},
            {QStringLiteral("desktops"), QStringLiteral("Desktops"), QStringLiteral("rectangle.on.rectangle"),
             area.desktopsValue}};
}

QString copyHelp(bool copied) {
    return copied ? QStringLiteral("Copied") : QStringLiteral("Copy Pair Code");
}

QString copyGlyph(bool copied) {
    return copied ? QStringLiteral("✓") : QStringLiteral("⧉");
}

QString copyAccessibilityLabel(const QString &pairCode) {
    return QStringLiteral("Copy Pair Code ") + pairCode;
}

std::optional<double> panelHeight(double measured, double available) {
    // Rejects NaN and infinity as well as zero and negative heights, so the caller gets none
    // instead of an unusable size.
    if (!std::isfinite(measured) || measured <= 0) return std::nullopt;
    const double height = std::ceil(measured);
    // Rounding the available height down keeps the result within it: 412.3 measured with 400.7
    // available compares 413 with 400 and gives 400, while with 900 available it gives 413. An
    // available height that is not finite or not positive sets no limit.
    if (std::isfinite(available) && available > 0) return std::min(height, std::floor(available));
    return height;
}

}  // namespace tolvan::dashboard

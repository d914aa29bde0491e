/*
 * Turns the controller session's state into what the host picker shows and passes the user's
 * actions back to the session. HostPicker::screen() builds the whole screen from the session on
 * each call and keeps nothing, so it has to be called again after a change. tapRow() and
 * pressConnect() test the session's present state anew, since the screen they were pressed on may
 * be older. The radar functions depend on their arguments alone: the picture moves because the
 * caller passes a later time.
 */
#include "viewer/HostPicker.h"

#include "controller/RemoteSessionModel.h"
#include "viewkit/theme/BrandTheme.h"

#include <cmath>
#include <numbers>

namespace tolvan::viewer {

const controller::RemoteSessionState &RemoteHostPickerSession::state() const { return m_model.state(); }
bool RemoteHostPickerSession::canConnect() const { return m_model.canConnect(); }
QString RemoteHostPickerSession::hostStatusText(const protocol::Uuid &hostID) const {
    return m_model.hostStatusText(hostID);
}
void RemoteHostPickerSession::selectHost(const protocol::Uuid &hostID) { m_model.selectHost(hostID); }
void RemoteHostPickerSession::connect() { m_model.connect(); }
void RemoteHostPickerSession::recheckBusyHost() { m_model.recheckBusyHost(); }
QCoro::Task<> RemoteHostPickerSession::refreshHosts(bool force) { return m_model.refreshHosts(force); }
async::Subscription RemoteHostPickerSession::holdAvailabilityRefresh(controller::AvailabilityHold kind) {
    return m_model.holdAvailabilityRefresh(kind);
}

using viewkit::theme::BrandTheme;

namespace {

// Reads `online` and `selected`, so both must be set before the call.
void setLook(HostPickerRow &row) {
    row.fill = row.selected ? BrandTheme::pickerSelectedRowFill() : BrandTheme::pickerRowFill();
    row.borderWidth = row.selected ? 1.5 : 0;
    row.nameColour = row.online ? BrandTheme::onAccent() : BrandTheme::pickerOfflineName();
    row.dotColour = row.online ? BrandTheme::pickerOnlineGreen() : BrandTheme::pickerMarkRing();
    row.showsMark = row.online;
}

}  // namespace

std::optional<protocol::OnlineHost> HostPicker::selectedOnlineHost() const { return m_session.state().selectedHost(); }

HostPickerScreen HostPicker::screen() const {
    const auto &state = m_session.state();
    const auto &availability = state.hostAvailability.value();
    HostPickerScreen screen;
    screen.scanning = !state.hasResolvedHostAvailability.value();
    // One Mac is "1 Mac found", never "1 Macs found".
    const auto online = availability.online.size();
    // Scanning is tested first: until the availability is resolved, an empty list would read "0
    // Macs found", which is the text for a finished search without hosts.
    screen.countLine = screen.scanning ? QStringLiteral("Scanning for Macs")
                       : online == 1   ? QStringLiteral("1 Mac found")
                                       : QStringLiteral("%1 Macs found").arg(online);

    const auto &selectedID = state.selectedHostID.value();
    for (const auto &host : availability.online) {
        HostPickerRow row;
        row.id = host.hostDeviceId;
        row.name = QString::fromStdString(host.displayName);
        row.online = true;
        // With no selection the optional is empty and equals no id, so no row is selected.
        row.selected = selectedID == host.hostDeviceId;
        row.status = m_session.hostStatusText(host.hostDeviceId);
        row.accessibilityLabel = row.name + QStringLiteral(", ") + row.status;
        row.accessibilityValue = row.selected ? QStringLiteral("Selected") : QStringLiteral("Not selected");
        setLook(row);
        screen.rows.push_back(std::move(row));
    }
    // `online` and `selected` keep their default of false here, even if the selected id is this
    // host's.
    for (const auto &host : availability.offline) {
        HostPickerRow row;
        row.id = host.hostDeviceId;
        row.name = QString::fromStdString(host.displayName);
        row.status = QStringLiteral("Offline");
        row.accessibilityLabel = row.name + QStringLiteral(", offline");
        row.accessibilityValue = QStringLiteral("Offline");
        setLook(row);
        screen.rows.push_back(std::move(row));
    }

    const auto selected = selectedOnlineHost();
    const bool busy = selected && state.busyHostIDs.value().contains(selected->hostDeviceId);
    // While the selected host is busy the error line stays empty, so the error and "Check again"
    // never show together.
    if (!busy) {
        screen.errorLine = state.connectionError.value();
    }
    screen.showsCheckAgain = busy;
    screen.connectTitle = selected ? QStringLiteral("Connect to ") + QString::fromStdString(selected->displayName)
                                   : QStringLiteral("Connect");
    screen.connectEnabled = m_allowsConnection && m_session.canConnect();
    screen.connectOpacity = screen.connectEnabled ? 1 : 0.35;
    return screen;
}

void HostPicker::tapRow(const protocol::Uuid &hostID) {
    // Only the online list is searched, so an unknown id, or a host that went offline after the
    // row was drawn, selects nothing.
    for (const auto &host : m_session.state().hostAvailability.value().online) {
        if (host.hostDeviceId == hostID) {
            m_session.selectHost(hostID);
            return;
        }
    }
}

void HostPicker::pressConnect() {
    if (m_allowsConnection && m_session.canConnect()) {
        m_session.connect();
    }
}

void HostPicker::pressCheckAgain() { m_session.recheckBusyHost(); }

QCoro::Task<> HostPicker::pullToRefresh() { co_await m_session.refreshHosts(true); }

async::Subscription HostPicker::refreshWhileShown() {
    return m_session.holdAvailabilityRefresh(controller::AvailabilityHold::resolved);
}

RadarFrame radarFrame(QSizeF canvas, double t, const std::vector<protocol::OnlineHost> &online,
                      const std::optional<protocol::Uuid> &selectedHostID) {
    constexpr double pi = std::numbers::pi;
    RadarFrame frame;
    // Half the shorter side keeps the circle inside the canvas: 300 by 200 gives radius 100,
    // centre (150, 100) and rings at 35, 70 and 100.
    const double r = std::min(canvas.width(), canvas.height()) / 2;
    frame.radius = r;
    frame.centre = QPointF(canvas.width() / 2, canvas.height() / 2);
    frame.ringRadii = {0.35 * r, 0.7 * r, r};
    // One turn takes 3.2 s. With y down, t = 0 gives -pi/2, straight up, and t = 0.8 gives 0, to
    // the right, so the sweep runs clockwise. The wedge trails this edge by 1.1 radians.
    frame.sweepTo = (std::fmod(t, 3.2) / 3.2) * 2 * pi - pi / 2;
    frame.sweepFrom = frame.sweepTo - 1.1;
    for (std::size_t index = 0; index < online.size(); ++index) {
        const double i = static_cast<double>(index);
        // The distance is 0.45, 0.65, then 0.85 of the radius for the third host and all later
        // ones, which only their angle then sets apart.
        const double f = std::min(0.85, 0.45 + 0.2 * i);
        const double theta = 0.6 + 2.4 * i;
        const double d = f * r;
        const bool selected = selectedHostID == online[index].hostDeviceId;
        const double s = selected ? 16 : 12;
        // The rectangle starts at its top left corner; taking off half the size keeps the dot's
        // centre in place when selection changes its size.
        const QPointF corner(frame.centre.x() + std::cos(theta) * d - s / 2,
                             frame.centre.y() + std::sin(theta) * d - s / 2);
        // The sine's -1 to 1 becomes an opacity from 0.45 to 1; adding the index makes the dots
        // pulse out of step.
        const double opacity = (std::sin(i + 2 * t) + 1) * 0.55 * 0.5 + 0.45;
        frame.dots.push_back({QRectF(corner, QSizeF(s, s)), opacity, selected,
                              BrandTheme::faded(selected ? BrandTheme::brandGold() : QColor(Qt::white), opacity)});
    }
    return frame;
}

double radarTime(std::chrono::system_clock::time_point at) {
    // 2001-01-01 00:00:00 UTC in Unix time.
    constexpr std::chrono::seconds referenceDate{978307200};
    // Times before the reference date come out negative.
    return std::chrono::duration<double>(at.time_since_epoch() - referenceDate).count();
}

}  // namespace tolvan::viewer

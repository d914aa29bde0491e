#pragma once
#include "async/Observable.h"
#include "controller/AvailabilityHold.h"
#include "controller/RemoteSessionState.h"
#include "core/OnlineHost.h"
#include "core/Uuid.h"

#include <QColor>
#include <QCoro/QCoroTask>
#include <QPointF>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <array>
#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace tolvan::controller {
class RemoteSessionModel;
}

namespace tolvan::viewer {

// What the host picker reads of the controller session besides its state, and what it calls.
class HostPickerSession {
public:
    virtual ~HostPickerSession() = default;
    virtual const controller::RemoteSessionState &state() const = 0;
    virtual bool canConnect() const = 0;
    virtual QString hostStatusText(const protocol::Uuid &hostID) const = 0;
    virtual void selectHost(const protocol::Uuid &hostID) = 0;
    virtual void connect() = 0;
    virtual void recheckBusyHost() = 0;
    virtual QCoro::Task<> refreshHosts(bool force) = 0;
    // The session's periodic availability refresh runs while the hold lives.
    [[nodiscard]] virtual async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) = 0;
};

// The picker over the application's controller session. `model` must outlive this.
class RemoteHostPickerSession final : public HostPickerSession {
public:
    explicit RemoteHostPickerSession(controller::RemoteSessionModel &model) : m_model(model) {}

    const controller::RemoteSessionState &state() const override;
    bool canConnect() const override;
    QString hostStatusText(const protocol::Uuid &hostID) const override;
    void selectHost(const protocol::Uuid &hostID) override;
    void connect() override;
    void recheckBusyHost() override;
    QCoro::Task<> refreshHosts(bool force) override;
    async::Subscription holdAvailabilityRefresh(controller::AvailabilityHold kind) override;

private:
    controller::RemoteSessionModel &m_model;
};

// One entry of the picker's list: the online hosts in the session's order, then the offline ones.
struct HostPickerRow {
    protocol::Uuid id;
    QString name;
    bool online = false;
    bool selected = false;  // never for an offline row
    QString status;         // the session's status text, or "Offline"
    QString accessibilityLabel;
    QString accessibilityValue;
    // Its look: the tile's fill and border (gold when selected), the name dimmed when offline,
    // the status dot green when online; online rows carry the selection mark.
    QColor fill;
    double borderWidth = 0;
    QColor nameColour;
    QColor dotColour;
    bool showsMark = false;
    friend bool operator==(const HostPickerRow &, const HostPickerRow &) = default;
};

// Everything the picker shows, derived anew from the session on each change.
struct HostPickerScreen {
    bool scanning = true;  // no availability yet: the loading overlay covers the radar and the list
    QString countLine;
    std::vector<HostPickerRow> rows;
    std::optional<QString> errorLine;  // shown unless the selected host is busy
    bool showsCheckAgain = false;      // in place of the connect button, never disabled
    QString connectTitle;
    bool connectEnabled = false;
    double connectOpacity = 0.35;  // dimmed while disabled
};

// The host picker's rules. Main thread only.
class HostPicker {
public:
    // `session` must outlive this.
    HostPicker(HostPickerSession &session, bool allowsConnection)
        : m_session(session), m_allowsConnection(allowsConnection) {}

    HostPickerScreen screen() const;

    // A tap on a row: selects an online host; an offline row does nothing.
    void tapRow(const protocol::Uuid &hostID);
    // The connect button; does nothing while it is disabled.
    void pressConnect();
    // "Check again", shown while the selected host is busy.
    void pressCheckAgain();
    // The list's pull to refresh: a full reload of the hosts.
    QCoro::Task<> pullToRefresh();
    // While the picker is on screen: the session's availability refresh, at once and then 5 s
    // after each pass ends, once the host lists are resolved. Released with the hold.
    [[nodiscard]] async::Subscription refreshWhileShown();

private:
    std::optional<protocol::OnlineHost> selectedOnlineHost() const;

    HostPickerSession &m_session;
    bool m_allowsConnection;
};

// The radar's drawing at one instant, in the canvas's coordinates (y down, angles in radians
// from the positive x axis towards the positive y axis).
struct RadarDot {
    QRectF rect;  // the dot is the circle inscribed in it
    double opacity = 1;
    bool selected = false;
    QColor colour;  // gold when selected, else white, at the dot's opacity
};
struct RadarFrame {
    QPointF centre;
    double radius = 0;
    std::array<double, 3> ringRadii{};
    double sweepFrom = 0;  // the wedge from here to sweepTo, increasing
    double sweepTo = 0;
    std::vector<RadarDot> dots;  // one per online host, in list order
};

// `t` is in seconds since 2001-01-01 00:00:00 UTC (radarTime()).
RadarFrame radarFrame(QSizeF canvas, double t, const std::vector<protocol::OnlineHost> &online,
                      const std::optional<protocol::Uuid> &selectedHostID);
double radarTime(std::chrono::system_clock::time_point at);

}  // namespace tolvan::viewer

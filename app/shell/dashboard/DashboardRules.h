#pragma once
#include "host/HostAppState.h"
#include "hostsession/SessionState.h"

#include <QColor>
#include <QString>

#include <optional>
#include <vector>

namespace tolvan::dashboard {

// What the host dashboard shows of the host's state, decided from a HostAppState, the session's
// SessionState and the few view-state fields the dashboard keeps. Pure functions: the presenter re-evaluates them on
// every change of the state and the QML only binds the results.

// The host's short status label and its colour.
struct HostStatus {
    QString label;
    QColor colour;
    friend bool operator==(const HostStatus &, const HostStatus &) = default;
};
HostStatus hostStatus(const host::HostAppState &state, const hostsession::SessionState &session);
// The status badge: a fill and a border of the status colour.
QColor badgeFill(const HostStatus &status);
QColor badgeBorder(const HostStatus &status);
// The glyph of a section's expand button.
QString chevron(bool expanded);

// The problem banner, shown while the host reports a service error.
struct Banner {
    bool shown = false;
    QString title;  // with the diagnostic code, when the title carries one
    // The message; during an ownership conflict with a known address it is lead, the address in
    // bold, then tail (emphasis and tail empty otherwise).
    QString messageLead;
    QString messageEmphasis;
    QString messageTail;
    bool offersRemove = false;  // "Remove" instead of "Retry"
    bool removeEnabled = true;
    std::optional<QString> transferError;
    // The message as rich text, every value escaped.
    QString messageHtml() const;
};
Banner banner(const host::HostAppState &state, const hostsession::SessionState &session, bool isTransferringMac,
              const std::optional<QString> &transferError);

// A failure the banner does not show, for a line of its own on the dashboard: while the banner is
// hidden, a failed removal of the previous link, else the host's status message when it reports
// a failure ("Could not …": keep awake, start at login, a refresh). None otherwise.
std::optional<QString> statusNotice(const host::HostAppState &state, const Banner &banner);

// The session area: the device card and the inventory strip.
struct SessionArea {
    bool deviceConnected = false;
    QString icon;      // a symbol name
    QString headline;  // "No devices connected" or the device's name
    QString subtitle;  // "Connect from your remote device.", the shared display's name or "Remote session active"
    std::optional<host::ConnectedHostDevice> device;  // the one "Stop Session" ends
    bool showsStrip = false;
    QString displaysValue;
    QString desktopsValue;
};
SessionArea sessionArea(const host::HostAppState &state, const hostsession::SessionState &session);
// The name of the display the controller sees, when it is listed.
std::optional<QString> activeDisplayName(const hostsession::SessionState &session);

// A trailing status value of the host status card.
struct StatusValue {
    QString text;
    bool positive = false;
    friend bool operator==(const StatusValue &, const StatusValue &) = default;
};

// The host status card's rows.
struct StatusCard {
    HostStatus status;
    StatusValue startAtLogin;
    std::optional<StatusValue> keepAwake;  // none: the "Enable" button instead
    std::optional<QString> pairCode;       // none: "Unavailable" instead of the copy button
};
StatusCard statusCard(const host::HostAppState &state, const hostsession::SessionState &session);

// One row of the card as it is drawn: its symbol and title, then what trails them: a status
// value (its text and colours), the "Enable" button, the pair code's copy button or
// "Unavailable".
struct StatusRow {
    enum class Trailing { value, enableButton, copyButton, unavailable };
    QString key;     // "startAtLogin", "keepAwake" or "pairCode"
    QString symbol;  // a symbol name
    QString title;
    Trailing trailing = Trailing::value;
    QString valueText;
    QColor valueColour;  // the brand red for a negative value
    QColor dotColour;    // clear for a negative value
    friend bool operator==(const StatusRow &, const StatusRow &) = default;
};
// Start at login, keep awake and the pair code, in that order.
std::vector<StatusRow> statusRows(const StatusCard &card);

// One figure of the inventory strip under the device card.
struct InventoryFigure {
    QString key;  // "displays" or "desktops"
    QString title;
    QString symbol;
    QString value;
    friend bool operator==(const InventoryFigure &, const InventoryFigure &) = default;
};
std::vector<InventoryFigure> inventoryFigures(const SessionArea &area);

// The copy button's help tag, glyph and accessibility label.
QString copyHelp(bool copied);
QString copyGlyph(bool copied);
QString copyAccessibilityLabel(const QString &pairCode);

// The panel's height for a measured content height: rounded up to a whole point and never more
// than the height available on the panel's screen (the content scrolls above it); none when the
// measurement is no positive number.
std::optional<double> panelHeight(double measured, double available);

}  // namespace tolvan::dashboard

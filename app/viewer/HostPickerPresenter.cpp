/*
 * Gives QML the picker's screen as properties and a row list, and takes its calls back to
 * HostPicker. refresh() is the one place where the stored screen and the rows change, and it runs
 * once at construction and then after session changes. The radar is not stored: each call computes
 * it from the clock and the session.
 */
#include "viewer/HostPickerPresenter.h"

#include <QVariantList>

namespace tolvan::viewer {

HostPickerPresenter::HostPickerPresenter(HostPickerSession &session, bool allowsConnection, async::Clock &clock,
                                         QObject *parent)
    : QObject(parent),
      m_session(session),
      m_picker(session, allowsConnection),
      m_clock(clock),
      m_rows({"name", "online", "selected", "status", "accessibilityLabel", "accessibilityValue", "fill", "borderWidth",
              "nameColour", "dotColour", "showsMark"}) {
    m_sessionRefresh.follow(session.state().changed);
    // Fills the properties and rows now; otherwise the defaults would show until the session's
    // first change.
    refresh();
}

void HostPickerPresenter::refresh() {
    m_screen = m_picker.screen();
    std::vector<viewkit::KeyedListModel::Row> rows;
    for (const auto &row : m_screen.rows) {
        // The values must stand in the order of the role names given to m_rows in the constructor.
        rows.push_back({QString::fromStdString(row.id.toString()),
                        {row.name, row.online, row.selected, row.status, row.accessibilityLabel, row.accessibilityValue,
                         row.fill, row.borderWidth, row.nameColour, row.dotColour, row.showsMark}});
    }
    // The rows are replaced before the signal, so its receivers find them in step with m_screen.
    m_rows.setRows(std::move(rows));
    emit changed();
}

void HostPickerPresenter::tapRow(const QString &hostID) {
    // Text that does not parse as an id is ignored.
    if (const auto id = protocol::Uuid::parse(hostID.toStdString())) {
        m_picker.tapRow(*id);
    }
}

void HostPickerPresenter::pullToRefresh() {
    m_actions.spawn([this](std::stop_token) { return m_picker.pullToRefresh(); });
}

void HostPickerPresenter::setShown(bool shown) {
    // A repeated call with the same value leaves the present hold as it is.
    if (shown == m_shown) return;
    m_shown = shown;
    m_availabilityHold = shown ? m_picker.refreshWhileShown() : async::Subscription();
}

QVariantMap HostPickerPresenter::radar(double width, double height) const {
    const auto &state = m_session.state();
    const RadarFrame frame = radarFrame(QSizeF(width, height), radarTime(m_clock.wallTime()),
                                        state.hostAvailability.value().online, state.selectedHostID.value());
    QVariantList rings;
    for (const double radius : frame.ringRadii) rings.push_back(radius);
    QVariantList dots;
    for (const auto &dot : frame.dots) {
        // The rectangle is square, so its width serves as the size; the opacity is already part of
        // the colour.
        dots.push_back(
            QVariantMap{{"x", dot.rect.x()}, {"y", dot.rect.y()}, {"size", dot.rect.width()}, {"colour", dot.colour}});
    }
    return {{"centre", frame.centre}, {"rings", rings}, {"sweepFrom", frame.sweepFrom},
            {"sweepTo", frame.sweepTo}, {"dots", dots}};
}

}  // namespace tolvan::viewer

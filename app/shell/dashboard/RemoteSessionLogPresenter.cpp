#include "shell/dashboard/RemoteSessionLogPresenter.h"

#include "viewkit/theme/BrandTheme.h"

#include <QDateTime>
#include <QLocale>

#include <cmath>

namespace tolvan::dashboard {

using protocol::ControllerDeviceFamily;

QString durationText(double seconds) {
    const auto total = seconds > 0 && std::isfinite(seconds) ? static_cast<long long>(std::floor(seconds)) : 0LL;
    const auto two = [](long long n) { return QStringLiteral("%1").arg(n, 2, 10, QLatin1Char('0')); };
    if (total < 3600) return QStringLiteral("%1:%2").arg(total / 60).arg(two(total % 60));
    return QStringLiteral("%1:%2:%3").arg(total / 3600).arg(two(total / 60 % 60)).arg(two(total % 60));
}

QString familySymbol(ControllerDeviceFamily family) {
    switch (family) {
        case ControllerDeviceFamily::iPhone:
            return QStringLiteral("iphone");
        case ControllerDeviceFamily::iPad:
            return QStringLiteral("ipad");
        case ControllerDeviceFamily::mac:
            return QStringLiteral("laptopcomputer");
        case ControllerDeviceFamily::unknown:
            break;
    }
    return QStringLiteral("display");
}

QString familyLabel(ControllerDeviceFamily family) {
    switch (family) {
        case ControllerDeviceFamily::iPhone:
            return QStringLiteral("iPhone");
        case ControllerDeviceFamily::iPad:
            return QStringLiteral("iPad");
        case ControllerDeviceFamily::mac:
            return QStringLiteral("Mac");
        case ControllerDeviceFamily::unknown:
            break;
    }
    return QStringLiteral("Controller");
}

QString connectionCountText(int count) {
    return QStringLiteral("%1 %2").arg(count).arg(count == 1 ? QStringLiteral("connection")
                                                             : QStringLiteral("connections"));
}

QString startedText(std::chrono::system_clock::time_point at) {
    const auto local = QDateTime::fromMSecsSinceEpoch(
                           std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count())
                           .toLocalTime();
    const QLocale locale;
    // The locale's short time, to the minute.
    QString time = locale.timeFormat(QLocale::ShortFormat);
    time.remove(QStringLiteral(":ss")).remove(QStringLiteral(".ss"));
    return locale.toString(local.date(), QStringLiteral("MMM d, yyyy")) + QStringLiteral(" at ") +
           locale.toString(local.time(), time);
}

QColor LogRow::trailingColour() const {
    return live ? viewkit::theme::BrandTheme::logLive() : viewkit::theme::BrandTheme::logMutedInk();
}

namespace {

const std::vector<QByteArray> kLogRowRoles{"name",         "symbol",         "detail",  "showsTrailing",
                                           "trailingText", "trailingColour", "trailingBold", "duration"};

std::vector<viewkit::KeyedListModel::Row> listRows(const std::vector<LogRow> &rows) {
    std::vector<viewkit::KeyedListModel::Row> list;
    for (const auto &row : rows)
        list.push_back({row.id,
                        {row.name, row.symbol, row.detail, row.showsTrailing(), row.trailingText(),
                         row.trailingColour(), row.live, row.duration}});
    return list;
}

}  // namespace

RemoteSessionLogPresenter::RemoteSessionLogPresenter(const hostsession::RemoteSessionLogStore &store, QObject *parent)
    : QObject(parent), m_store(store), m_deviceList(kLogRowRoles), m_sessionList(kLogRowRoles) {
    update();
    m_refresh.follow(m_store.changed());
}

void RemoteSessionLogPresenter::update() {
    const auto &entries = m_store.entries().value();
    m_total = durationText(m_store.totalDuration());
    m_connections = QLocale().toString(static_cast<qlonglong>(entries.size()));
    m_devices.clear();
    for (const auto &device : m_store.deviceSummaries())
        m_devices.push_back({device.id, device.displayName, familySymbol(device.family), familyLabel(device.family),
                             familyLabel(device.family), connectionCountText(device.connectionCount), false,
                             durationText(device.duration)});
    m_sessions.clear();
    for (const auto &entry : entries)
        m_sessions.push_back({QString::fromStdString(entry.id.toString()),
                              entry.displayName,
                              familySymbol(entry.family),
                              familyLabel(entry.family),
                              startedText(entry.startedAt),
                              {},
                              entry.isLive(),
                              durationText(entry.duration())});
    m_deviceList.setRows(listRows(m_devices));
    m_sessionList.setRows(listRows(m_sessions));
    m_announcer.announce();
}

}  // namespace tolvan::dashboard

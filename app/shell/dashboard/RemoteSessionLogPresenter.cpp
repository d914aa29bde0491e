#include "shell/dashboard/RemoteSessionLogPresenter.h"

#include <QDateTime>
#include <QLocale>
#include <QMetaObject>
#include <QVariantMap>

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

RemoteSessionLogPresenter::RemoteSessionLogPresenter(const hostsession::RemoteSessionLogStore &store, QObject *parent)
    : QObject(parent), m_store(store) {
    update();
    // The store announces a change before it stores it: the view reads it on the next turn.
    m_subscription = m_store.changed().observe([this] {
        if (m_updatePending) return;
        m_updatePending = true;
        QMetaObject::invokeMethod(this, &RemoteSessionLogPresenter::update, Qt::QueuedConnection);
    });
}

void RemoteSessionLogPresenter::update() {
    m_updatePending = false;
    const auto &entries = m_store.entries().value();
    m_total = durationText(m_store.totalDuration());
    m_connections = QLocale().toString(static_cast<qlonglong>(entries.size()));
    m_devices.clear();
    for (const auto &device : m_store.deviceSummaries())
        m_devices.push_back(QVariantMap{{"id", device.id},
                                        {"name", device.displayName},
                                        {"symbol", familySymbol(device.family)},
                                        {"label", familyLabel(device.family)},
                                        {"count", connectionCountText(device.connectionCount)},
                                        {"duration", durationText(device.duration)}});
    m_sessions.clear();
    for (const auto &entry : entries)
        m_sessions.push_back(QVariantMap{{"id", QString::fromStdString(entry.id.toString())},
                                         {"name", entry.displayName},
                                         {"symbol", familySymbol(entry.family)},
                                         {"label", familyLabel(entry.family)},
                                         {"started", startedText(entry.startedAt)},
                                         {"live", entry.isLive()},
                                         {"duration", durationText(entry.duration())}});
    emit changed();
}

}  // namespace tolvan::dashboard

#include "log/testing/CapturingLogSink.h"

#include "log/Log.h"

#include <atomic>
#include <cstdlib>

namespace tolvan::log {
namespace {
std::atomic<CapturingLogSink *> g_sink = nullptr;

QString fullCategory(const QString &area) { return QStringLiteral("%1.%2").arg(QLatin1String(kSubsystem), area); }
}  // namespace

CapturingLogSink::CapturingLogSink() {
    if (g_sink.exchange(this) != nullptr) std::abort();  // one sink at a time
    m_previous = qInstallMessageHandler(&CapturingLogSink::handle);
}

CapturingLogSink::~CapturingLogSink() {
    qInstallMessageHandler(m_previous);
    g_sink = nullptr;
}

void CapturingLogSink::handle(QtMsgType type, const QMessageLogContext &context, const QString &message) {
    CapturingLogSink *sink = g_sink.load();
    if (!sink) return;
    const std::lock_guard lock(sink->m_mutex);
    sink->m_entries.push_back({QString::fromUtf8(context.category ? context.category : "default"), type, message});
}

std::vector<CapturingLogSink::Entry> CapturingLogSink::entries() const {
    const std::lock_guard lock(m_mutex);
    return m_entries;
}

std::vector<QString> CapturingLogSink::messages(const QString &area) const {
    const QString category = fullCategory(area);
    const std::lock_guard lock(m_mutex);
    std::vector<QString> result;
    for (const Entry &e : m_entries)
        if (e.category == category) result.push_back(e.message);
    return result;
}

bool CapturingLogSink::contains(const QString &area, const QString &text) const {
    for (const QString &m : messages(area))
        if (m.contains(text)) return true;
    return false;
}

void CapturingLogSink::clear() {
    const std::lock_guard lock(m_mutex);
    m_entries.clear();
}

}  // namespace tolvan::log

#include "shell/HostStateLog.h"

#include <QMetaObject>

#include <utility>

namespace tolvan::shell {

HostStateLog::HostStateLog(const host::HostAppState &state, std::FILE *stream)
    : m_state(state),
      m_stream(stream),
      m_subscription(state.changed.observe([this] { scheduleLook(); })),
      // Told with the new value as it is set (and the current one at once).
      m_statusSubscription(state.statusMessage.observe([this](const QString &next) { m_statuses.push_back(next); })) {
    look();
}

void HostStateLog::scheduleLook() {
    if (m_lookPending) return;
    m_lookPending = true;
    QMetaObject::invokeMethod(&m_context, [this] { look(); }, Qt::QueuedConnection);
}

void HostStateLog::look() {
    m_lookPending = false;
    std::optional<QString> failure;
    if (m_state.hasServiceError.value()) {
        failure = QStringLiteral("[%1] %2").arg(m_state.serviceErrorCode.value().value_or(QStringLiteral("?")),
                                               m_state.serviceErrorMessage.value().value_or(QString()));
    }
    if (failure != m_failure) {
        if (failure) std::fprintf(m_stream, "tolvan-remote: failure: %s\n", qPrintable(*failure));
        else if (m_failure) std::fprintf(m_stream, "tolvan-remote: failure cleared\n");
        m_failure = failure;
    }
    std::optional<std::string> endpoint;
    if (m_state.lastPublishedEndpoint) endpoint = m_state.lastPublishedEndpoint->text();
    if (endpoint != m_endpoint) {
        if (endpoint) std::fprintf(m_stream, "tolvan-remote: published endpoint: %s\n", endpoint->c_str());
        m_endpoint = endpoint;
    }
    std::string paired;
    for (const auto &mac : m_state.pairedMacs.value()) {
        if (!paired.empty()) paired += ", ";
        paired += mac.displayName + " (" + mac.state + (mac.isOnline ? ", online)" : ", offline)");
    }
    if (paired.empty()) paired = "none";
    // Nothing until the first pairing is listed: a host that never paired says nothing of it.
    if (m_pairedMacs ? paired != *m_pairedMacs : paired != "none") {
        std::fprintf(m_stream, "tolvan-remote: paired Macs: %s\n", paired.c_str());
        m_pairedMacs = paired;
    }
    for (const auto &status : std::exchange(m_statuses, {})) {
        if (status == m_status) continue;
        std::fprintf(m_stream, "tolvan-remote: status: %s\n", qPrintable(status));
        m_status = status;
    }
    std::fflush(m_stream);
}

}  // namespace tolvan::shell

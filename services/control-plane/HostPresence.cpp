/*
 * Decides whether a host is online from its in-memory time, falling back to its row when there is
 * none.
 */
#include "HostPresence.h"

namespace tolvan::controlplane {

std::optional<std::int64_t> HostPresence::lastSeen(const Device &host) const {
    const auto it = m_seen.find(host.id);
    if (it != m_seen.end()) return it->second;
    if (host.signedOut) return std::nullopt;
    return host.lastSeenAtMs;
}

bool HostPresence::isOnline(const Device &host, std::int64_t nowMs) const {
    const auto seen = lastSeen(host);
    return seen && nowMs - *seen <= m_offlineAfterMs;
}

HostPresence::Touch HostPresence::touch(const Device &host, std::int64_t nowMs) {
    // Taken before m_seen changes; afterwards the host would count as online.
    const bool wasOffline = !isOnline(host, nowMs);
    m_seen[host.id] = nowMs;
    // Measured from the row's time, not from the previous touch.
    const bool persist = host.signedOut || !host.lastSeenAtMs || nowMs - *host.lastSeenAtMs >= m_persistEveryMs;
    return {wasOffline, persist};
}

}  // namespace tolvan::controlplane

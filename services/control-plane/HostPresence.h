#pragma once
#include "Device.h"

#include <cstdint>
#include <optional>
#include <unordered_map>

namespace tolvan::controlplane {

// When each host last asked for its status. Kept in memory for the 4-per-second poll and written
// to the host's row only every `persistEveryMs`, so polling costs no disk write each time.
class HostPresence {
public:
    HostPresence(std::int64_t offlineAfterMs, std::int64_t persistEveryMs)
        : m_offlineAfterMs(offlineAfterMs), m_persistEveryMs(persistEveryMs) {}

    struct Touch {
        bool wasOffline;  // the host comes back after a gap or a sign-out
        bool persist;     // the row's last-seen time is due to be written
    };
    Touch touch(const Device &host, std::int64_t nowMs);
    void signOut(const protocol::Uuid &hostId) { m_seen.erase(hostId); }
    std::optional<std::int64_t> lastSeen(const Device &host) const;
    bool isOnline(const Device &host, std::int64_t nowMs) const;

private:
    std::int64_t m_offlineAfterMs;
    std::int64_t m_persistEveryMs;
    std::unordered_map<protocol::Uuid, std::int64_t> m_seen;
};

}  // namespace tolvan::controlplane

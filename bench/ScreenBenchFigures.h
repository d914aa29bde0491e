#pragma once
// What one system of the screen benchmark measured, and the helpers that measure it.
#include "ScreenStamp.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace tolvan::bench {

struct ScreenFigures {
    std::string name;
    std::vector<double> latenciesMs;  // per distinct picture shown at the receiver
    double seconds = 0;               // the measured stretch of wall time
    double hostCpuSeconds = 0;        // the sending side's CPU time in that stretch
    std::uint64_t bytes = 0;          // what crossed the wire to the receiver
    std::string note;

    double percentile(double p) const {
        if (latenciesMs.empty()) return 0;
        std::vector<double> sorted = latenciesMs;
        std::sort(sorted.begin(), sorted.end());
        const auto i = static_cast<std::size_t>(p / 100 * static_cast<double>(sorted.size() - 1) + 0.5);
        return sorted[std::min(i, sorted.size() - 1)];
    }
    double fps() const { return seconds > 0 ? static_cast<double>(latenciesMs.size()) / seconds : 0; }
    double mbitPerSecond() const { return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0; }
    double cores() const { return seconds > 0 ? hostCpuSeconds / seconds : 0; }
    double cpuMsPerFrame() const { return latenciesMs.empty() ? 0 : hostCpuSeconds * 1000 / static_cast<double>(latenciesMs.size()); }
};

// Collects the age of each distinct stamp a receiver shows; any thread.
class StampRecorder {
public:
    void shown(std::optional<std::int64_t> stamp) {
        const std::int64_t now = monotonicMicros();
        const std::lock_guard lock(m_mutex);
        if (!stamp) {
            ++m_unreadable;
            return;
        }
        if (!m_recording || *stamp == m_last) return;  // a re-sent or partly updated picture
        m_last = *stamp;
        m_latenciesMs.push_back(static_cast<double>(stampAge(*stamp, now)) / 1000.0);
    }
    void setRecording(bool on) {
        const std::lock_guard lock(m_mutex);
        m_recording = on;
    }
    std::vector<double> take() {
        const std::lock_guard lock(m_mutex);
        return std::exchange(m_latenciesMs, {});
    }
    int unreadable() const {
        const std::lock_guard lock(m_mutex);
        return m_unreadable;
    }

private:
    mutable std::mutex m_mutex;
    bool m_recording = false;
    std::int64_t m_last = -1;
    std::vector<double> m_latenciesMs;
    int m_unreadable = 0;
};

// User and system CPU seconds of a process so far (Linux /proc).
inline double processCpuSeconds(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) utime = std::stoull(field);
        if (i == 15) stime = std::stoull(field);
    }
    return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace tolvan::bench

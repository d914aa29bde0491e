#pragma once
// What one system of the screen benchmark measured, and the helpers that measure it.
#include "ScreenStamp.h"
#include "video/I420Frame.h"

#include <algorithm>
#include <array>
#include <atomic>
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

// Collects the age of each distinct stamp a receiver shows, and counts the pictures whose stamp
// it could not read while recording; any thread. A stamp that reads as older than any picture
// can be (its check sum holds by chance for one in 256 misread ones) counts as unreadable.
class StampRecorder {
public:
    static constexpr std::int64_t kOldestMicros = 20'000'000;

    void shown(std::optional<std::int64_t> stamp) {
        const std::int64_t now = monotonicMicros();
        const std::lock_guard lock(m_mutex);
        if (stamp && stampAge(*stamp, now) > kOldestMicros) stamp.reset();
        if (!stamp) {
            if (m_recording) ++m_unreadable;
            return;
        }
        if (m_firstReadableAt == 0) m_firstReadableAt = now;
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
    // Pictures shown while recording whose stamp could not be read.
    int unreadable() const {
        const std::lock_guard lock(m_mutex);
        return m_unreadable;
    }
    // When the first readable stamp came (monotonicMicros()), recording or not; 0 while none.
    std::int64_t firstReadableAt() const {
        const std::lock_guard lock(m_mutex);
        return m_firstReadableAt;
    }
    // The newest picture a receiver showed, kept only once asked for (converting every picture
    // costs the receiver time the latency figures would count).
    void keepPictures(bool on) { m_keepPictures.store(on); }
    bool keepsPictures() const { return m_keepPictures.load(); }
    void keep(video::I420Frame picture) {
        const std::lock_guard lock(m_mutex);
        m_kept = std::move(picture);
    }
    video::I420Frame kept() const {
        const std::lock_guard lock(m_mutex);
        return m_kept;
    }

private:
    mutable std::mutex m_mutex;
    bool m_recording = false;
    std::int64_t m_last = -1;
    std::vector<double> m_latenciesMs;
    int m_unreadable = 0;
    std::int64_t m_firstReadableAt = 0;
    std::atomic<bool> m_keepPictures{false};
    video::I420Frame m_kept;
};

// A picture given as RGB pixels (`rgb(x, y)` yields red, green, blue, 0..255), in I420 with the
// capture's BT.601 studio-range coefficients.
template <class Rgb>
video::I420Frame rgbToI420(int width, int height, Rgb rgb) {
    using Plane = video::I420Frame::Plane;
    video::I420Frame out(width, height);
    for (int y = 0; y < height; ++y) {
        std::uint8_t *row = out.mutableData(Plane::Y) + static_cast<std::ptrdiff_t>(y) * out.stride(Plane::Y);
        for (int x = 0; x < width; ++x) {
            const auto [r, g, b] = rgb(x, y);
            row[x] = static_cast<std::uint8_t>((66 * r + 129 * g + 25 * b + 0x1080) >> 8);
        }
    }
    for (int y = 0; y < out.chromaHeight(); ++y) {
        for (int x = 0; x < out.chromaWidth(); ++x) {
            int r = 0, g = 0, b = 0, n = 0;
            for (int dy = 0; dy < 2 && 2 * y + dy < height; ++dy) {
                for (int dx = 0; dx < 2 && 2 * x + dx < width; ++dx) {
                    const auto [pr, pg, pb] = rgb(2 * x + dx, 2 * y + dy);
                    r += pr, g += pg, b += pb, ++n;
                }
            }
            r /= n, g /= n, b /= n;
            out.mutableData(Plane::U)[static_cast<std::ptrdiff_t>(y) * out.stride(Plane::U) + x] =
                static_cast<std::uint8_t>((112 * b - 74 * g - 38 * r + 0x8080) >> 8);
            out.mutableData(Plane::V)[static_cast<std::ptrdiff_t>(y) * out.stride(Plane::V) + x] =
                static_cast<std::uint8_t>((112 * r - 94 * g - 18 * b + 0x8080) >> 8);
        }
    }
    return out;
}

namespace detail {
// The CPU seconds of /proc/<pid>/stat's fields `first` and `first + 1` (clock ticks); 0 when the
// process is gone.
inline double statCpuSeconds(pid_t pid, int first) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream fields(text.substr(close + 2));
    std::string field;
    unsigned long long a = 0, b = 0;
    for (int i = 3; i <= first + 1 && fields >> field; ++i) {
        if (i == first) a = std::stoull(field);
        if (i == first + 1) b = std::stoull(field);
    }
    return static_cast<double>(a + b) / static_cast<double>(sysconf(_SC_CLK_TCK));
}
}  // namespace detail

// The user and system CPU seconds of a process so far, its own threads' (Linux /proc).
inline double processCpuSeconds(pid_t pid) { return detail::statCpuSeconds(pid, 14); }
// The CPU seconds of the process's children that ended and were waited for: the short programs
// it runs, which processCpuSeconds() does not see.
inline double reapedChildrenCpuSeconds(pid_t pid) { return detail::statCpuSeconds(pid, 16); }

}  // namespace tolvan::bench

#pragma once
// What the session benchmarks measure and print: percentiles of latencies, a row of their table,
// and input events timed one at a time to an X probe on the host's screen.
#include "LocalStand.h"
#include "input/testing/InputProbe.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tolvan::bench {

using namespace std::chrono_literals;

// Runs the main loop for `span`.
inline void runFor(std::chrono::milliseconds span) {
    e2e::eventually([] { return false; }, span);
}

struct Percentiles {
    double p50, p95, p99;
};
inline Percentiles percentiles(std::vector<double> ms) {
    if (ms.empty()) return {0, 0, 0};
    std::ranges::sort(ms);
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * ms.size()))]; };
    return {at(0.5), at(0.95), at(0.99)};
}

// One row of the tables: the count, the rate over `seconds` (none when 0), p50 / p95 / p99 and a note.
inline void printRow(const char *name, const std::vector<double> &ms, double seconds, const char *extra) {
    const auto p = percentiles(ms);
    char rate[16] = "-";
    if (seconds > 0) std::snprintf(rate, sizeof rate, "%.1f", static_cast<double>(ms.size()) / seconds);
    std::printf("  %-40s %7zu %8s %7.1f %7.1f %7.1f  %s\n", name, ms.size(), rate, p.p50, p.p95, p.p99, extra);
}

// Readable pictures a stamp age figure must rest on: from fewer, the benchmarks print none.
inline constexpr std::size_t kLeastPictures = 100;

// A row of stamp ages, one a picture: as printRow, with the pictures whose stamp could not be
// read beside it; from fewer than kLeastPictures readable ones, the count and no figure.
inline void printPictureRow(const char *name, const std::vector<double> &ms, int unreadable, double seconds,
                            const std::string &extra) {
    if (ms.size() < kLeastPictures) {
        std::printf("  %-40s %7zu  no figure: fewer than %zu readable pictures (%d unreadable)\n", name, ms.size(),
                    kLeastPictures, unreadable);
        return;
    }
    char note[320];
    std::snprintf(note, sizeof note, "%s%s%d unreadable", extra.c_str(), extra.empty() ? "" : "; ", unreadable);
    printRow(name, ms, seconds, note);
}

// The x of the i-th of the alternating pointer moves: an eighth of `width` from either edge, so
// that its share of the width is exact in a float.
inline int alternatingX(int i, int width) {
    return i % 2 ? width / 8 : width * 7 / 8;
}

// Input events one at a time, one every `interval` with the main loop running in between:
// `send(i)` sends the i-th, and its figure is the time until the first event the probe records
// for which `seen(i, event)` holds (none when that does not come within 2 s).
inline std::vector<double> timeInput(input::InputProbe &probe, int count, std::chrono::milliseconds interval,
                                     const std::function<void(int i)> &send,
                                     const std::function<bool(int i, const input::InputProbe::Event &)> &seen) {
    std::vector<double> ms;
    probe.take();
    for (int i = 0; i < count; ++i) {
        const auto sent = std::chrono::steady_clock::now();
        send(i);
        std::optional<std::chrono::steady_clock::time_point> at;
        e2e::eventually(
            [&] {
                for (const auto &e : probe.take())
                    if (!at && seen(i, e)) at = e.seenAt;
                return at.has_value();
            },
            2s);
        if (at) ms.push_back(std::chrono::duration<double, std::milli>(*at - sent).count());
        runFor(interval);
    }
    return ms;
}

}  // namespace tolvan::bench

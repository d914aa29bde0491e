/*
 * Turns one session entry into a JSON object of the log file and back, and computes its length.
 * Dates pass through the pair referenceSeconds and fromReferenceSeconds in both directions, so the
 * two must stay each other's inverse. Reading checks a date before converting it and throws
 * DecodingError for a bad one, so no half-read entry is returned.
 */
#include "hostsession/RemoteSessionLogEntry.h"

#include <algorithm>
#include <cmath>

namespace tolvan::hostsession {

namespace {

using Seconds = std::chrono::duration<double>;

// 2001-01-01 00:00:00 UTC, the reference date of the file's dates.
constexpr std::chrono::sys_seconds kReferenceDate =
    std::chrono::sys_days{std::chrono::year{2001} / std::chrono::January / 1};

// A date of the file; one that the clock cannot hold (beyond about 290 years from 2001) is
// malformed.
RemoteSessionLogEntry::Date readDate(const protocol::ObjectReader &r, std::string_view key, double seconds) {
    // A NaN compares false with any bound, so the finite test has to stand beside the range test.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9) {
        throw protocol::DecodingError(protocol::DecodingError::Kind::DataCorrupted, r.path().key(key),
                                      "The date is out of range.");
    }
    return RemoteSessionLogEntry::fromReferenceSeconds(seconds);
}

}  // namespace

double RemoteSessionLogEntry::referenceSeconds(Date date) {
    // Keeps the fraction and goes negative before 2001: half a second into 2001-01-02 UTC gives
    // 86400.5.
    return std::chrono::duration_cast<Seconds>(date - kReferenceDate).count();
}

RemoteSessionLogEntry::Date RemoteSessionLogEntry::fromReferenceSeconds(double seconds) {
    // Rounds to the nearest clock tick instead of cutting off, since a decimal fraction is seldom
    // exact as a double.
    return kReferenceDate + std::chrono::round<Date::duration>(Seconds(seconds));
}

double RemoteSessionLogEntry::duration() const {
    const auto end = endedAt.value_or(lastActivityAt);
    // A file may hold an end before its start; a start at 100 s and an end at 90 s count as 0, not
    // -10, so sums never shrink.
    return std::max(0.0, std::chrono::duration_cast<Seconds>(end - startedAt).count());
}

RemoteSessionLogEntry RemoteSessionLogEntry::fromJson(const protocol::Json &value, const protocol::JsonPath &path) {
    const protocol::ObjectReader r(value, path);
    RemoteSessionLogEntry entry;
    entry.id = r.required<protocol::Uuid>("id");
    entry.clientDeviceId = r.optional<protocol::Uuid>("clientDeviceId");
    entry.displayName = QString::fromStdString(r.required<std::string>("displayName"));
    entry.family = r.required<protocol::ControllerDeviceFamily>("family");
    entry.startedAt = readDate(r, "startedAt", r.required<double>("startedAt"));
    entry.lastActivityAt = readDate(r, "lastActivityAt", r.required<double>("lastActivityAt"));
    // Without the key the entry stays open, which isLive() and duration() tell from the empty
    // value.
    if (const auto ended = r.optional<double>("endedAt")) entry.endedAt = readDate(r, "endedAt", *ended);
    return entry;
}

// The members in the order of their keys, as the file keeps them.
protocol::Json RemoteSessionLogEntry::toJson() const {
    std::optional<double> ended;
    if (endedAt) ended = referenceSeconds(*endedAt);
    return protocol::ObjectWriter()
        .add("clientDeviceId", clientDeviceId)
        .add("displayName", displayName.toStdString())
        .add("endedAt", ended)
        .add("family", family)
        .add("id", id)
        .add("lastActivityAt", referenceSeconds(lastActivityAt))
        .add("startedAt", referenceSeconds(startedAt))
        .take();
}

}  // namespace tolvan::hostsession

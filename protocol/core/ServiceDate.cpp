#include "core/ServiceDate.h"

#include <cstdio>

namespace tolvan::protocol {
namespace {

using namespace std::chrono;

// A cursor over the text that reads fixed-width digit groups and single characters.
struct Scanner {
    std::string_view text;
    std::size_t pos = 0;

    bool digits(int count, int &out) {
        if (pos + static_cast<std::size_t>(count) > text.size()) return false;
        int v = 0;
        for (int i = 0; i < count; ++i) {
            const char c = text[pos + static_cast<std::size_t>(i)];
            if (c < '0' || c > '9') return false;
            v = v * 10 + (c - '0');
        }
        pos += static_cast<std::size_t>(count);
        out = v;
        return true;
    }
    bool literal(char c) {
        if (pos < text.size() && text[pos] == c) {
            ++pos;
            return true;
        }
        return false;
    }
    bool atEnd() const { return pos == text.size(); }
};

}  // namespace

std::optional<ServiceDate> ServiceDate::parse(std::string_view text) {
    Scanner s{text};
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!s.digits(4, year) || !s.literal('-') || !s.digits(2, month) || !s.literal('-') || !s.digits(2, day) ||
        !s.literal('T') || !s.digits(2, hour) || !s.literal(':') || !s.digits(2, minute) || !s.literal(':') ||
        !s.digits(2, second)) {
        return std::nullopt;
    }
    const year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                              std::chrono::day(static_cast<unsigned>(day))};
    if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;

    nanoseconds fraction{0};
    if (s.literal('.')) {
        const std::size_t start = s.pos;
        std::int64_t scale = 100'000'000;
        while (s.pos < text.size() && text[s.pos] >= '0' && text[s.pos] <= '9') {
            fraction += nanoseconds((text[s.pos] - '0') * scale);  // digits past nanoseconds are dropped
            scale /= 10;
            ++s.pos;
        }
        if (s.pos == start) return std::nullopt;
    }

    minutes offset{0};
    if (s.literal('Z')) {
    } else if (s.pos < text.size() && (text[s.pos] == '+' || text[s.pos] == '-')) {
        const int sign = text[s.pos] == '-' ? -1 : 1;
        ++s.pos;
        int oh = 0, om = 0;
        if (!s.digits(2, oh)) return std::nullopt;
        s.literal(':');
        if (!s.digits(2, om) || oh > 23 || om > 59) return std::nullopt;
        offset = minutes(sign * (oh * 60 + om));
    } else {
        return std::nullopt;
    }
    if (!s.atEnd()) return std::nullopt;

    const TimePoint local = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) + fraction;
    return ServiceDate(local - offset);
}

ServiceDate ServiceDate::fromUnixMilliseconds(std::int64_t ms) {
    return ServiceDate(TimePoint(duration_cast<nanoseconds>(milliseconds(ms))));
}

std::string ServiceDate::toString() const {
    const auto whole = floor<seconds>(m_instant);
    const auto dayPoint = floor<days>(whole);
    const year_month_day date{dayPoint};
    const hh_mm_ss<seconds> time{whole - dayPoint};
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02ld:%02ld:%02ldZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long>(time.seconds().count()));
    return buffer;
}

}  // namespace tolvan::protocol

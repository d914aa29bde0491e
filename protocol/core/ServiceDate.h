#pragma once
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tolvan::protocol {

// An instant as the services write it: ISO 8601 internet date-time, for example
// "2026-12-19T03:38:18Z" or "2026-12-19T04:38:18.250+01:00". Reading takes the form with or
// without fractional seconds and requires a time-zone designator (Z or a numeric offset);
// writing gives UTC without fractional seconds. Precision is one nanosecond.
class ServiceDate {
public:
    using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

    constexpr ServiceDate() = default;  // the Unix epoch
    explicit constexpr ServiceDate(TimePoint instant) : m_instant(instant) {}

    static std::optional<ServiceDate> parse(std::string_view text);
    static ServiceDate fromUnixMilliseconds(std::int64_t ms);

    TimePoint instant() const { return m_instant; }
    std::string toString() const;

    friend bool operator==(const ServiceDate &, const ServiceDate &) = default;
    friend auto operator<=>(const ServiceDate &, const ServiceDate &) = default;

private:
    TimePoint m_instant{};
};

}  // namespace tolvan::protocol

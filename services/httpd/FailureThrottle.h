#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace tolvan::httpd {

// Slows the guessing of a secret (a password, a recovery key, a pair code) for each caller (the
// account or address tried), for each source (the client's network address) and over all of
// them together. Each count has some free failures; every failure after them locks out for a
// time that doubles from `firstLockMs` up to `maxLockMs`. A count without a failure for
// `forgetAfterMs`, and whose lock has ended, starts again. A caller's success clears its own
// count, not its source's nor the overall one.
//
// The caller's and the source's locks refuse that caller and that source. The overall count is
// there against guessing spread over many callers and sources, and it must not become a lever
// against the others: its lock refuses only callers that have failed themselves, or refuses
// nobody and only slows every attempt down (OverallLock). At most `maxTracked` callers and as
// many sources are tracked; beyond them a new one is not counted, and while the callers are full
// an untracked caller is taken for one that has failed. Times are milliseconds on any clock the
// caller keeps to. Main thread only.
class FailureThrottle {
public:
    struct Policy {
        int freeFailures;
        std::int64_t firstLockMs;
        std::int64_t maxLockMs;
        std::int64_t forgetAfterMs;
    };
    enum class OverallLock {
        RefusesFailedCallers,  // a caller with failures of its own waits for it; the others do not
        OnlySlows,             // nobody is refused; each attempt is held for slowMs() first
    };
    struct Limits {
        Policy perCaller;
        std::optional<Policy> perSource;  // none: attempts are not told apart by where they come from
        Policy overall;
        OverallLock overallLock;
        std::size_t maxTracked = 10'000;
    };

    explicit FailureThrottle(Limits limits);

    // How long `caller`, trying from `source`, must wait before its next attempt is looked at;
    // 0 when it may try now.
    std::int64_t waitMs(const std::string &caller, const std::string &source, std::int64_t nowMs);
    // With OverallLock::OnlySlows, how long an attempt is held before it is looked at: what is
    // left of the overall lock. 0 otherwise.
    std::int64_t slowMs(std::int64_t nowMs);
    void failed(const std::string &caller, const std::string &source, std::int64_t nowMs);
    void succeeded(const std::string &caller);

private:
    struct Count {
        int failures = 0;
        std::int64_t lastFailureMs = 0;
        std::int64_t lockedUntilMs = 0;
    };
    using Counts = std::unordered_map<std::string, Count>;
    static void forgetIfQuiet(Count &count, const Policy &policy, std::int64_t nowMs);
    static void add(Count &count, const Policy &policy, std::int64_t nowMs);
    // Adds a failure to the count of `key`, making one if there is room.
    void addTracked(Counts &counts, const std::string &key, const Policy &policy, std::int64_t nowMs);

    Limits m_limits;
    Counts m_callers;
    Counts m_sources;
    Count m_overall;
};

}  // namespace tolvan::httpd

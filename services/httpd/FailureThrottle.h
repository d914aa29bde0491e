#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

namespace tolvan::httpd {

// Slows the guessing of a secret (a recovery key, a pair code), for each caller and over all
// callers together. Each count has some free failures; every failure after them locks out for
// a time that doubles from `firstLockMs` up to `maxLockMs`. A caller's success clears its own
// count (not the overall one); a count without a failure for `forgetAfterMs` starts again. At
// most `maxCallers` callers are tracked; beyond them only the overall count applies. Times are
// milliseconds on any clock the caller keeps to. Main thread only.
class FailureThrottle {
public:
    struct Policy {
        int freeFailures;
        std::int64_t firstLockMs;
        std::int64_t maxLockMs;
        std::int64_t forgetAfterMs;
    };

    FailureThrottle(Policy perCaller, Policy overall, std::size_t maxCallers = 10'000);

    // How long `caller` must wait before its next attempt is looked at; 0 when it may try now.
    std::int64_t waitMs(const std::string &caller, std::int64_t nowMs);
    void failed(const std::string &caller, std::int64_t nowMs);
    void succeeded(const std::string &caller);

private:
    struct Count {
        int failures = 0;
        std::int64_t lastFailureMs = 0;
        std::int64_t lockedUntilMs = 0;
    };
    static void forgetIfQuiet(Count &count, const Policy &policy, std::int64_t nowMs);
    static void add(Count &count, const Policy &policy, std::int64_t nowMs);
    void prune(std::int64_t nowMs);

    Policy m_perCaller;
    Policy m_overallPolicy;
    std::size_t m_maxCallers;
    std::unordered_map<std::string, Count> m_callers;
    Count m_overall;
};

}  // namespace tolvan::httpd

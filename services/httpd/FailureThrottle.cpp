#include "httpd/FailureThrottle.h"

#include <algorithm>
#include <iterator>

namespace tolvan::httpd {

FailureThrottle::FailureThrottle(Policy perCaller, Policy overall, std::size_t maxCallers)
    : m_perCaller(perCaller), m_overallPolicy(overall), m_maxCallers(maxCallers) {}

void FailureThrottle::forgetIfQuiet(Count &count, const Policy &policy, std::int64_t nowMs) {
    if (count.failures > 0 && nowMs - count.lastFailureMs >= policy.forgetAfterMs && nowMs >= count.lockedUntilMs) {
        count = Count{};
    }
}

void FailureThrottle::add(Count &count, const Policy &policy, std::int64_t nowMs) {
    forgetIfQuiet(count, policy, nowMs);
    ++count.failures;
    count.lastFailureMs = nowMs;
    const int over = count.failures - policy.freeFailures;
    if (over <= 0) return;
    // Doubling, without overflowing the shift for a long run of failures.
    std::int64_t lock = policy.firstLockMs;
    for (int i = 1; i < over && lock < policy.maxLockMs; ++i) lock *= 2;
    count.lockedUntilMs = nowMs + std::min(lock, policy.maxLockMs);
}

std::int64_t FailureThrottle::waitMs(const std::string &caller, std::int64_t nowMs) {
    forgetIfQuiet(m_overall, m_overallPolicy, nowMs);
    std::int64_t until = m_overall.lockedUntilMs;
    if (const auto it = m_callers.find(caller); it != m_callers.end()) {
        forgetIfQuiet(it->second, m_perCaller, nowMs);
        until = std::max(until, it->second.lockedUntilMs);
    }
    return std::max<std::int64_t>(0, until - nowMs);
}

void FailureThrottle::failed(const std::string &caller, std::int64_t nowMs) {
    add(m_overall, m_overallPolicy, nowMs);
    auto it = m_callers.find(caller);
    if (it == m_callers.end()) {
        if (m_callers.size() >= m_maxCallers) prune(nowMs);
        if (m_callers.size() >= m_maxCallers) return;
        it = m_callers.emplace(caller, Count{}).first;
    }
    add(it->second, m_perCaller, nowMs);
}

void FailureThrottle::succeeded(const std::string &caller) { m_callers.erase(caller); }

void FailureThrottle::prune(std::int64_t nowMs) {
    for (auto it = m_callers.begin(); it != m_callers.end();) {
        forgetIfQuiet(it->second, m_perCaller, nowMs);
        it = it->second.failures == 0 ? m_callers.erase(it) : std::next(it);
    }
}

}  // namespace tolvan::httpd

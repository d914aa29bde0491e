#include "httpd/FailureThrottle.h"

#include <algorithm>
#include <iterator>

namespace tolvan::httpd {

FailureThrottle::FailureThrottle(Limits limits) : m_limits(limits) {}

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

std::int64_t FailureThrottle::waitMs(const std::string &caller, const std::string &source, std::int64_t nowMs) {
    std::int64_t until = 0;
    bool callerFailed = m_callers.size() >= m_limits.maxTracked;
    if (const auto it = m_callers.find(caller); it != m_callers.end()) {
        forgetIfQuiet(it->second, m_limits.perCaller, nowMs);
        until = it->second.lockedUntilMs;
        callerFailed = it->second.failures > 0;
    }
    if (const auto it = m_sources.find(source); m_limits.perSource && it != m_sources.end()) {
        forgetIfQuiet(it->second, *m_limits.perSource, nowMs);
        until = std::max(until, it->second.lockedUntilMs);
    }
    if (m_limits.overallLock == OverallLock::RefusesFailedCallers && callerFailed) {
        forgetIfQuiet(m_overall, m_limits.overall, nowMs);
        until = std::max(until, m_overall.lockedUntilMs);
    }
    return std::max<std::int64_t>(0, until - nowMs);
}

std::int64_t FailureThrottle::slowMs(std::int64_t nowMs) {
    if (m_limits.overallLock != OverallLock::OnlySlows) return 0;
    forgetIfQuiet(m_overall, m_limits.overall, nowMs);
    return std::max<std::int64_t>(0, m_overall.lockedUntilMs - nowMs);
}

void FailureThrottle::failed(const std::string &caller, const std::string &source, std::int64_t nowMs) {
    add(m_overall, m_limits.overall, nowMs);
    addTracked(m_callers, caller, m_limits.perCaller, nowMs);
    if (m_limits.perSource) addTracked(m_sources, source, *m_limits.perSource, nowMs);
}

void FailureThrottle::addTracked(Counts &counts, const std::string &key, const Policy &policy, std::int64_t nowMs) {
    auto it = counts.find(key);
    if (it == counts.end()) {
        if (counts.size() >= m_limits.maxTracked) {
            for (auto at = counts.begin(); at != counts.end();) {
                forgetIfQuiet(at->second, policy, nowMs);
                at = at->second.failures == 0 ? counts.erase(at) : std::next(at);
            }
        }
        if (counts.size() >= m_limits.maxTracked) return;
        it = counts.emplace(key, Count{}).first;
    }
    add(it->second, policy, nowMs);
}

void FailureThrottle::succeeded(const std::string &caller) { m_callers.erase(caller); }

}  // namespace tolvan::httpd

#include "httpd/FailureThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::httpd {
namespace {

using Lock = FailureThrottle::OverallLock;

// Per caller: 3 free failures, then 1 s doubling up to 8 s, forgotten after 60 s without one.
// Per source: 6 free failures, then the same. Overall: 5 free failures, then 10 s.
constexpr FailureThrottle::Policy kCaller{3, 1'000, 8'000, 60'000};
constexpr FailureThrottle::Policy kSource{6, 1'000, 8'000, 60'000};
constexpr FailureThrottle::Policy kOverall{5, 10'000, 10'000, 60'000};
constexpr FailureThrottle::Policy kOverallAside{1'000, 10'000, 10'000, 60'000};  // never reached here
const FailureThrottle::Limits kLimits{kCaller, kSource, kOverall, Lock::RefusesFailedCallers, 100};

FailureThrottle::Limits with(FailureThrottle::Limits limits, auto change) {
    change(limits);
    return limits;
}

struct Step {
    std::int64_t atMs;
    std::string caller;
    std::string source;
    enum { Fail, Succeed, Ask, AskSlowed } what;
    std::int64_t expectedMs = 0;  // for Ask: waitMs; for AskSlowed: slowMs
};
struct ThrottleCase {
    const char *name;
    FailureThrottle::Limits limits;
    std::vector<Step> steps;
};
void PrintTo(const ThrottleCase &c, std::ostream *os) { *os << c.name; }
class FailureThrottleCase : public testing::TestWithParam<ThrottleCase> {};

TEST_P(FailureThrottleCase, LocksOutAsThePolicySays) {
    FailureThrottle throttle(GetParam().limits);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto &step = GetParam().steps[i];
        switch (step.what) {
        case Step::Fail: throttle.failed(step.caller, step.source, step.atMs); break;
        case Step::Succeed: throttle.succeeded(step.caller); break;
        case Step::Ask:
            EXPECT_EQ(throttle.waitMs(step.caller, step.source, step.atMs), step.expectedMs) << "step " << i;
            break;
        case Step::AskSlowed: EXPECT_EQ(throttle.slowMs(step.atMs), step.expectedMs) << "step " << i; break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, FailureThrottleCase, testing::Values(
    ThrottleCase{"FreeFailuresCostNothing", kLimits,
                 {{0, "a", "s", Step::Fail}, {1, "a", "s", Step::Fail}, {2, "a", "s", Step::Fail},
                  {3, "a", "s", Step::Ask, 0}}},
    // Waits of 1, 2, 4, 8 and 8 s, each failure made when the lock before it ended.
    ThrottleCase{"ACallersLockDoublesUpToItsMaximum",
                 with(kLimits, [](auto &l) { l.perSource.reset(); l.overall = kOverallAside; }),
                 {{0, "a", "s", Step::Fail}, {0, "a", "s", Step::Fail}, {0, "a", "s", Step::Fail},
                  {0, "a", "s", Step::Fail}, {0, "a", "s", Step::Ask, 1'000}, {999, "a", "s", Step::Ask, 1},
                  {1'000, "a", "s", Step::Ask, 0}, {1'000, "a", "s", Step::Fail}, {1'000, "a", "s", Step::Ask, 2'000},
                  {3'000, "a", "s", Step::Fail}, {3'000, "a", "s", Step::Ask, 4'000},
                  {7'000, "a", "s", Step::Fail}, {7'000, "a", "s", Step::Ask, 8'000},
                  {15'000, "a", "s", Step::Fail}, {15'000, "a", "s", Step::Ask, 8'000}}},
    // A cap between two doublings holds, and so it does after a long run of failures.
    ThrottleCase{"ALockStopsAtItsCap",
                 with(kLimits, [](auto &l) { l.perCaller = {3, 1'000, 5'000, 60'000}; l.perSource.reset();
                                             l.overall = kOverallAside; }),
                 [] {
                     std::vector<Step> steps(3, Step{0, "a", "s", Step::Fail});
                     for (const std::int64_t at : {0, 1'000, 3'000, 7'000}) steps.push_back({at, "a", "s", Step::Fail});
                     steps.push_back({7'000, "a", "s", Step::Ask, 5'000});
                     for (int i = 0; i < 70; ++i) steps.push_back({12'000, "a", "s", Step::Fail});
                     steps.push_back({12'000, "a", "s", Step::Ask, 5'000});
                     return steps;
                 }()},
    ThrottleCase{"SuccessClearsOnlyTheCallersCount", kLimits,
                 {{0, "a", "s1", Step::Fail}, {0, "a", "s1", Step::Fail}, {0, "a", "s1", Step::Fail},
                  {0, "a", "s1", Step::Succeed}, {0, "a", "s1", Step::Fail}, {0, "a", "s1", Step::Ask, 0},
                  {0, "b", "s2", Step::Fail}, {0, "c", "s3", Step::Fail},
                  {0, "a", "s4", Step::Ask, 10'000}, {0, "d", "s4", Step::Ask, 0}}},
    ThrottleCase{"ACallersLockReachesNoOtherCaller", kLimits,
                 {{0, "a", "s1", Step::Fail}, {0, "a", "s1", Step::Fail}, {0, "a", "s1", Step::Fail},
                  {0, "a", "s1", Step::Fail}, {0, "a", "s2", Step::Ask, 1'000}, {0, "b", "s1", Step::Ask, 0}}},
    // One source naming a new caller each time: its own count stops it, and nobody else.
    ThrottleCase{"ASourceIsLockedWhateverCallerItNames", with(kLimits, [](auto &l) { l.overall = kOverallAside; }),
                 {{0, "c1", "s", Step::Fail}, {0, "c2", "s", Step::Fail}, {0, "c3", "s", Step::Fail},
                  {0, "c4", "s", Step::Fail}, {0, "c5", "s", Step::Fail}, {0, "c6", "s", Step::Fail},
                  {0, "c7", "s", Step::Ask, 0}, {0, "c7", "s", Step::Fail}, {0, "c8", "s", Step::Ask, 1'000},
                  {0, "c8", "t", Step::Ask, 0}, {0, "c1", "t", Step::Ask, 0}}},
    ThrottleCase{"TheOverallLockRefusesOnlyCallersThatFailedThemselves", kLimits,
                 {{0, "a", "s1", Step::Fail}, {0, "b", "s2", Step::Fail}, {0, "c", "s3", Step::Fail},
                  {0, "d", "s4", Step::Fail}, {0, "e", "s5", Step::Fail}, {0, "f", "s6", Step::Ask, 0},
                  {0, "f", "s6", Step::Fail}, {0, "a", "s7", Step::Ask, 10'000}, {0, "g", "s1", Step::Ask, 0},
                  {0, "a", "s1", Step::Succeed}, {0, "a", "s1", Step::Ask, 0}, {10'000, "b", "s2", Step::Ask, 0}}},
    ThrottleCase{"AnOverallLockThatOnlySlowsRefusesNobody",
                 with(kLimits, [](auto &l) { l.overallLock = Lock::OnlySlows; }),
                 {{0, "a", "s1", Step::Fail}, {0, "b", "s2", Step::Fail}, {0, "c", "s3", Step::Fail},
                  {0, "d", "s4", Step::Fail}, {0, "e", "s5", Step::Fail}, {0, "", "", Step::AskSlowed, 0},
                  {0, "f", "s6", Step::Fail}, {0, "a", "s1", Step::Ask, 0}, {0, "", "", Step::AskSlowed, 10'000},
                  {4'000, "", "", Step::AskSlowed, 6'000}, {10'000, "", "", Step::AskSlowed, 0}}},
    ThrottleCase{"AQuietCountIsForgotten", kLimits,
                 {{0, "a", "s", Step::Fail}, {0, "a", "s", Step::Fail}, {0, "a", "s", Step::Fail},
                  {0, "a", "s", Step::Fail}, {60'000, "a", "s", Step::Fail}, {60'000, "a", "s", Step::Ask, 0}}},
    // A lock longer than the quiet period keeps its count until it has run out.
    ThrottleCase{"ACountIsKeptWhileItsLockRuns",
                 with(kLimits, [](auto &l) { l.perCaller = {1, 120'000, 120'000, 60'000}; }),
                 {{0, "a", "s", Step::Fail}, {0, "a", "s", Step::Fail}, {60'001, "a", "s", Step::Ask, 59'999},
                  {120'000, "a", "s", Step::Ask, 0}}},
    // Beyond the tracked number a caller has no count of its own to be locked by.
    ThrottleCase{"CallersBeyondTheTrackedNumberAreNotCounted",
                 with(kLimits, [](auto &l) { l.perSource.reset(); l.overall = kOverallAside; l.maxTracked = 2; }),
                 {{0, "a", "s", Step::Fail}, {0, "b", "s", Step::Fail}, {0, "c", "s", Step::Fail},
                  {0, "c", "s", Step::Fail}, {0, "c", "s", Step::Fail}, {0, "c", "s", Step::Fail},
                  {0, "c", "s", Step::Ask, 0}}},
    // While the tracked callers are full, an untracked one cannot be told from one that failed.
    ThrottleCase{"CallersBeyondTheTrackedNumberMeetTheOverallLock",
                 with(kLimits, [](auto &l) { l.perSource.reset(); l.maxTracked = 2; }),
                 {{0, "a", "s", Step::Fail}, {0, "b", "s", Step::Fail}, {0, "c", "s", Step::Fail},
                  {0, "c", "s", Step::Fail}, {0, "c", "s", Step::Fail}, {0, "c", "s", Step::Fail},
                  {0, "c", "s", Step::Ask, 10'000}, {10'000, "c", "s", Step::Ask, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::httpd

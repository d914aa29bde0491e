#include "httpd/FailureThrottle.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::httpd {
namespace {

// Per caller: 3 free failures, then 1 s doubling up to 8 s, forgotten after 60 s without one.
// Overall: 5 free failures, then 10 s.
constexpr FailureThrottle::Policy kCaller{3, 1'000, 8'000, 60'000};
constexpr FailureThrottle::Policy kOverall{5, 10'000, 10'000, 60'000};

struct Step {
    std::int64_t atMs;
    std::string caller;
    enum { Fail, Succeed, Ask } what;
    std::int64_t expectedWaitMs = 0;  // for Ask
};
struct ThrottleCase {
    const char *name;
    std::vector<Step> steps;
};
void PrintTo(const ThrottleCase &c, std::ostream *os) { *os << c.name; }
class FailureThrottleCase : public testing::TestWithParam<ThrottleCase> {};

TEST_P(FailureThrottleCase, LocksOutAsThePolicySays) {
    FailureThrottle throttle(kCaller, kOverall, 2);
    for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
        const auto &step = GetParam().steps[i];
        switch (step.what) {
        case Step::Fail: throttle.failed(step.caller, step.atMs); break;
        case Step::Succeed: throttle.succeeded(step.caller); break;
        case Step::Ask: EXPECT_EQ(throttle.waitMs(step.caller, step.atMs), step.expectedWaitMs) << "step " << i; break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Policies, FailureThrottleCase, testing::Values(
    ThrottleCase{"FreeFailuresCostNothing",
                 {{0, "a", Step::Fail}, {1, "a", Step::Fail}, {2, "a", Step::Fail}, {3, "a", Step::Ask, 0}}},
    ThrottleCase{"LockDoublesUpToTheMaximum",
                 {{0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail},
                  {0, "a", Step::Fail}, {0, "a", Step::Ask, 1'000},
                  {1'000, "a", Step::Ask, 0}, {1'000, "b", Step::Fail}, {1'000, "a", Step::Fail}, {1'000, "a", Step::Ask, 10'000},
                  {11'000, "a", Step::Ask, 0}, {11'000, "a", Step::Fail}, {11'000, "a", Step::Ask, 10'000}}},
    ThrottleCase{"SuccessClearsOnlyTheCallersCount",
                 {{0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Succeed},
                  {0, "a", Step::Fail}, {0, "a", Step::Ask, 0}, {0, "b", Step::Fail}, {0, "b", Step::Fail},
                  {0, "b", Step::Ask, 10'000}}},
    ThrottleCase{"OtherCallersAreNotLockedBeforeTheOverallLimit",
                 {{0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail},
                  {0, "a", Step::Ask, 1'000}, {0, "b", Step::Ask, 0}}},
    ThrottleCase{"ManyCallersTogetherAreLockedOverall",
                 {{0, "a", Step::Fail}, {0, "b", Step::Fail}, {0, "c", Step::Fail}, {0, "d", Step::Fail},
                  {0, "e", Step::Fail}, {0, "f", Step::Ask, 0}, {0, "f", Step::Fail}, {0, "g", Step::Ask, 10'000}}},
    ThrottleCase{"AQuietCountIsForgotten",
                 {{0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail}, {0, "a", Step::Fail},
                  {60'000, "a", Step::Fail}, {60'000, "a", Step::Ask, 0}}},
    ThrottleCase{"CallersBeyondTheTrackedNumberMeetTheOverallCount",
                 {{0, "a", Step::Fail}, {0, "b", Step::Fail}, {0, "c", Step::Fail}, {0, "c", Step::Fail},
                  {0, "c", Step::Fail}, {0, "c", Step::Fail}, {0, "c", Step::Ask, 10'000},
                  {10'000, "c", Step::Ask, 0}}}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tolvan::httpd

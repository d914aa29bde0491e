/*
 * Checks how a Caddy version is taken from text and from the output of an executable. The parse
 * cases hand fixed text straight to the parser, while the read tests write a small shell script
 * and run it by its path. Time for a read comes from a manual clock, so the five-second limit is
 * reached by moving the clock, not by waiting. An unusable answer is expected as an empty
 * optional, not as an exception.
 */
#include "hostservices/CaddyVersion.h"
#include "ScriptFile.h"

#include "async/testing/ManualClock.h"
#include "async/testing/RunTask.h"

#include <gtest/gtest.h>

namespace tolvan::hostservices {
namespace {

using namespace std::chrono_literals;

struct VersionCase {
    const char *name;
    const char *output;
    bool readable;
    bool profiles;
};
// GoogleTest finds this by argument-dependent lookup and shows the name when a case fails, instead
// of a dump of the struct's bytes.
void PrintTo(const VersionCase &c, std::ostream *os) { *os << c.name; }
class CaddyVersionParse : public testing::TestWithParam<VersionCase> {};

TEST_P(CaddyVersionParse, TellsWhetherTheIssuerTakesProfiles) {
    const auto &c = GetParam();
    const auto version = CaddyVersion::parse(c.output);
    // Being an ASSERT, it ends the case when the two disagree, so the profile check below runs
    // only for text that was meant to be readable.
    ASSERT_EQ(version.has_value(), c.readable);
    if (version) {
        EXPECT_EQ(version->acceptsAcmeProfiles(), c.profiles);
    }
}

// Profiles start at 2.10, so the minor must be compared as a number: as text, "10" would sort
// before "9". 3.0.0 passes through its major alone. A leading v, a missing patch and a trailing
// hash are accepted; a missing minor or a leading word is not.
INSTANTIATE_TEST_SUITE_P(Outputs, CaddyVersionParse,
                         testing::Values(VersionCase{"Debian", "2.6.2\n", true, false},
                                         VersionCase{"Upstream29", "v2.9.1 h1:I4ohGhzVU+eKMAq6WTkN=\n", true, false},
                                         VersionCase{"Upstream210", "v2.10.0 h1:fonubSaQKF1YANl8TXqGcn4IbIRUDdfAkpcsfI/vX5U=\n",
                                                     true, true},
                                         VersionCase{"Beta211", "v2.11.0-beta.2 h1:abc=\n", true, true},
                                         VersionCase{"MajorThree", "v3.0.0\n", true, true},
                                         VersionCase{"TwoNumbers", "2.10\n", true, true},
                                         VersionCase{"Devel", "(devel)\n", false, false},
                                         VersionCase{"Empty", "", false, false},
                                         VersionCase{"NoMinor", "v2\n", false, false},
                                         VersionCase{"Words", "Caddy 2.10.0\n", false, false}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CaddyVersionRead, RunsTheExecutableWithVersion) {
    async::ManualClock clock;
    // Prints 2.10.2 only when the whole argument list is the single word `version`. Otherwise it
    // prints 2.6.2, which fails the checks on minor and patch.
    const ScriptFile caddy(R"(test "$*" = version && echo 'v2.10.2 h1:x=' || echo 2.6.2)");
    const auto version = async::runTask(CaddyVersion::read({}, clock, caddy.path()));
    ASSERT_TRUE(version);
    EXPECT_EQ(version->major, 2);
    EXPECT_EQ(version->minor, 10);
    EXPECT_EQ(version->patch, 2);
}

struct UnreadableCase {
    const char *name;
    QByteArray script;
};
void PrintTo(const UnreadableCase &c, std::ostream *os) { *os << c.name; }
class CaddyVersionUnreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(CaddyVersionUnreadable, GivesNone) {
    async::ManualClock clock;
    const ScriptFile caddy(GetParam().script);
    EXPECT_FALSE(async::runTask(CaddyVersion::read({}, clock, caddy.path())));
}

// The first two scripts print a readable version before they end badly, so the way the process
// ended must count as well as its output.
INSTANTIATE_TEST_SUITE_P(Scripts, CaddyVersionUnreadable,
                         testing::Values(UnreadableCase{"FailingStatus", "echo 2.10.0; exit 1"},
                                         UnreadableCase{"KilledBySignal", "echo 2.10.0; kill -9 $$"},
                                         UnreadableCase{"NoOutput", "exit 0"}),
                         [](const auto &i) { return std::string(i.param.name); });

TEST(CaddyVersionRead, MissingExecutableGivesNone) {
    async::ManualClock clock;
    // Serves only to get a folder; the path that is read names a file which was not created in it.
    const ScriptFile caddy("");
    EXPECT_FALSE(async::runTask(CaddyVersion::read({}, clock, caddy.folder() + "/absent")));
}

TEST(CaddyVersionRead, GivesUpOnAnExecutableThatHangsAfterFiveSeconds) {
    async::ManualClock clock;
    // The version is already printed when the hang begins, so output alone must not complete the
    // read.
    const ScriptFile caddy("echo 2.10.0; exec sleep 600");
    auto read = CaddyVersion::read({}, clock, caddy.path());
    // The outer optional tells whether the read has finished, the inner one what it gave.
    std::optional<std::optional<CaddyVersion>> result;
    // Kept as a named object because the coroutine reaches its captures through the lambda; a
    // temporary would be gone after the first suspension.
    auto run = [&]() -> QCoro::Task<> { result = co_await std::move(read); };
    auto running = run();
    clock.advance(5s - 1ms);
    EXPECT_FALSE(result);
    clock.advance(1ms);
    async::runUntil([&] { return result.has_value(); });
    EXPECT_FALSE(*result);
}

}  // namespace
}  // namespace tolvan::hostservices

// The views' periodic availability refresh, run by the model while a view holds it, on virtual
// time over the fake directory.
#include "SessionFixture.h"

namespace tolvan::controller {
namespace {

class AvailabilityRefresh : public SessionTest {
protected:
    AvailabilityRefresh() { signIn(); }

    std::size_t passes() const { return directory->calls().availabilityRefreshes.size(); }
    // Starts holding with `kind`; the loop's first turn runs.
    async::Subscription hold(AvailabilityHold kind) {
        auto held = model->holdAvailabilityRefresh(kind);
        clock.drain();
        return held;
    }
};

TEST_F(AvailabilityRefresh, APassAtOnceThenFiveSecondsAfterEachPassEnds) {
    directory->holdAvailability(true);
    const auto held = hold(AvailabilityHold::signedIn);
    EXPECT_EQ(passes(), 1u);
    EXPECT_EQ(directory->calls().availabilityRefreshes.front(), false) << "pairs are never reloaded";
    clock.advance(3s);  // the pass takes 3 s
    directory->finishAvailability();
    clock.drain();
    clock.advance(4900ms);
    EXPECT_EQ(passes(), 1u) << "the period counts from the end of the pass";
    clock.advance(100ms);
    EXPECT_EQ(passes(), 2u);
    directory->finishAvailability();
    clock.advance(5s);
    EXPECT_EQ(passes(), 3u);
    directory->finishAvailability();
    clock.drain();
}

// A pass that may not refresh only waits, and the next one refreshes once it may.
TEST_F(AvailabilityRefresh, APassRefreshesOnlyWhenTheHoldersRuleAllows) {
    const struct {
        const char *name;
        AvailabilityHold kind;
        std::function<void(RemoteSessionState &)> block;
        bool refreshesAnyway;
    } cases[] = {
        {"the dashboard, nobody signed in", AvailabilityHold::signedIn,
         [](auto &s) { s.authenticatedUserID.reset(); }, false},
        {"the picker, nobody signed in", AvailabilityHold::resolved, [](auto &s) { s.authenticatedUserID.reset(); },
         false},
        {"the picker, the lists unresolved", AvailabilityHold::resolved,
         [](auto &s) { s.hasResolvedHostAvailability.set(false); }, false},
        {"the dashboard, the lists unresolved", AvailabilityHold::signedIn,
         [](auto &s) { s.hasResolvedHostAvailability.set(false); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = passes();
        c.block(parts());
        auto held = hold(c.kind);
        clock.advance(AvailabilityRefreshLoop::interval * 2);
        EXPECT_EQ(passes() - before, c.refreshesAnyway ? 3u : 0u);

        parts().authenticatedUserID = "user-1";
        parts().hasResolvedHostAvailability.set(true);
        const auto allowed = passes();
        clock.advance(AvailabilityRefreshLoop::interval);
        EXPECT_EQ(passes(), allowed + 1);
        held = {};
        clock.drain();
    }
}

// A pass holds isRefreshingHosts while it refreshes, and skips its turn while another refresh
// holds it; it never waits for it.
TEST_F(AvailabilityRefresh, APassSkipsWhileARefreshIsUnderWay) {
    directory->holdAvailability(true);
    auto held = hold(AvailabilityHold::signedIn);
    ASSERT_TRUE(directory->availabilityHeld());
    EXPECT_TRUE(state().isRefreshingHosts.value());
    directory->finishAvailability();
    clock.drain();
    EXPECT_FALSE(state().isRefreshingHosts.value());
    directory->holdAvailability(false);

    parts().isRefreshingHosts.set(true);  // a directory refresh runs
    clock.advance(AvailabilityRefreshLoop::interval);
    EXPECT_EQ(passes(), 1u);
    parts().isRefreshingHosts.set(false);
    clock.advance(AvailabilityRefreshLoop::interval);
    EXPECT_EQ(passes(), 2u);
    held = {};
    clock.drain();
}

TEST_F(AvailabilityRefresh, TheLoopEndsWithItsLastHoldInTheSleepOrAfterThePass) {
    auto held = hold(AvailabilityHold::resolved);
    clock.advance(2s);
    held = {};  // in the sleep
    clock.advance(20s);
    EXPECT_EQ(passes(), 1u);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    directory->holdAvailability(true);
    held = hold(AvailabilityHold::resolved);
    ASSERT_TRUE(directory->availabilityHeld());
    held = {};  // during the pass: it returns, and the loop sleeps no more
    directory->finishAvailability();
    clock.drain();
    EXPECT_EQ(passes(), 2u);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST_F(AvailabilityRefresh, ViewsShareOneLoopAndANewcomerGetsItsPassAtOnce) {
    const auto dashboard = hold(AvailabilityHold::signedIn);
    clock.advance(2s);
    ASSERT_EQ(passes(), 1u);
    auto picker = hold(AvailabilityHold::resolved);  // in the sleep
    EXPECT_EQ(passes(), 2u);
    clock.advance(5s);
    EXPECT_EQ(passes(), 3u) << "one pass a period for both";

    // A newcomer while a pass is under way counts that pass as its first.
    picker = {};
    directory->holdAvailability(true);
    clock.advance(5s);
    ASSERT_TRUE(directory->availabilityHeld());
    picker = hold(AvailabilityHold::resolved);
    directory->finishAvailability();
    clock.drain();
    EXPECT_EQ(passes(), 4u);
    directory->holdAvailability(false);
    clock.advance(5s);
    EXPECT_EQ(passes(), 5u);

    picker = {};  // the dashboard still holds it
    clock.advance(5s);
    EXPECT_EQ(passes(), 6u);
}

TEST_F(AvailabilityRefresh, AHoldMayOutliveTheModel) {
    auto held = hold(AvailabilityHold::signedIn);
    model.reset();
    clock.drain();
    held = {};
    clock.advance(10s);
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

}  // namespace
}  // namespace tolvan::controller

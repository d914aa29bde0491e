#include "async/testing/ManualClock.h"
#include "shell/dashboard/DashboardShell.h"
#include "shell/dashboard/HostDashboard.h"
#include "shell/dashboard/testing/FakeDashboardSession.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvan::dashboard {
namespace {

using namespace std::chrono_literals;

struct ShellFixture : testing::Test {
    host::HostAppState hostState;
    hostsession::SessionState hostSession;
    FakeDashboardSession session;
    async::ManualClock clock;

    DashboardShell::Operation step(std::string name, std::chrono::seconds takes = 0s) {
        return [this, name, takes](std::stop_token stop) -> QCoro::Task<> {
            session.calls.push_back(name + " begins");
            if (takes > 0s) co_await clock.sleepFor(stop, takes);
            session.calls.push_back(name + " ends");
        };
    }
    DashboardShell shell{hostState, session,
                         DashboardShell::Actions{
                             .refreshLocalState = step("local state", 1s),
                         }};
};

// On screen the dashboard refreshes the host's local state, then holds the session's availability
// refresh (whoever is signed in on the controller side) until it leaves the screen.
TEST_F(ShellFixture, TheDashboardHoldsTheAvailabilityRefreshOnlyWhileItIsShown) {
    shell.setShown(true);
    shell.setShown(true);  // shown again: still one hold
    clock.advance(1s);
    EXPECT_EQ(session.calls,
              (std::vector<std::string>{"local state begins", "local state ends", "hold while signed in"}));
    EXPECT_EQ(session.holds.live(), 1);
    shell.setShown(false);
    clock.drain();
    EXPECT_EQ(session.holds.live(), 0);

    session.calls.clear();
    shell.setShown(true);  // a new appearance starts over
    clock.advance(500ms);
    shell.setShown(false);  // before the local state is back: no hold at all
    clock.advance(2s);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"local state begins"}));
    EXPECT_EQ(session.holds.live(), 0);
}

TEST_F(ShellFixture, ActivationRefreshesOverlapAndEachRunsToItsEnd) {
    shell.applicationBecameActive();
    clock.advance(500ms);
    shell.applicationBecameActive();
    clock.advance(2s);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"local state begins", "local state begins", "local state ends",
                                                       "local state ends"}));
}

TEST_F(ShellFixture, TheLoadingOverlayFollowsThePairingUpdate) {
    int told = 0;
    QObject::connect(&shell, &DashboardShell::changed, [&] { ++told; });
    hostState.isUpdatingPair.set(true);
    EXPECT_TRUE(shell.loadingShown());
    hostState.isUpdatingPair.set(false);
    EXPECT_FALSE(shell.loadingShown());
    EXPECT_EQ(told, 2);
}

// The removal of the previous link: the banner's fields through both outcomes.
TEST_F(ShellFixture, RemovingThePreviousLinkRefreshesOnlyOnSuccess) {
    viewkit::theme::PanelLayout layout;
    std::optional<QString> failure = QString("The control plane refused the transfer.");
    bool transferringDuringRefresh = false;
    HostDashboard *dashboard = nullptr;
    HostDashboard board(hostState, hostSession, clock, layout,
                        {.removePreviousLink = [&](std::stop_token stop) -> QCoro::Task<std::optional<QString>> {
                             session.calls.push_back("remove link");
                             co_await clock.sleepFor(stop, 1s);
                             co_return failure;
                         },
                         .refreshHosts = [&](std::stop_token) -> QCoro::Task<> {
                             session.calls.push_back("hosts");
                             transferringDuringRefresh = !dashboard->bannerRemoveEnabled();
                             co_return;
                         }});
    dashboard = &board;
    hostState.hasServiceError.set(true);
    hostState.ownershipConflict.set(true);
    clock.drain();
    board.remove();
    EXPECT_TRUE(board.showsTransferConfirmation());
    board.confirmRemovePreviousLink();
    EXPECT_FALSE(board.showsTransferConfirmation());
    EXPECT_FALSE(board.bannerRemoveEnabled()) << "while the removal runs";
    clock.advance(1s);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"remove link"}));
    EXPECT_EQ(board.transferError(), "The control plane refused the transfer.");
    EXPECT_TRUE(board.bannerRemoveEnabled());

    session.calls.clear();
    failure.reset();
    board.confirmRemovePreviousLink();
    EXPECT_EQ(board.transferError(), "") << "a new attempt clears the last error";
    clock.advance(1s);
    EXPECT_EQ(session.calls, (std::vector<std::string>{"remove link", "hosts"}));
    EXPECT_TRUE(transferringDuringRefresh);
    EXPECT_TRUE(board.bannerRemoveEnabled());
}

}  // namespace
}  // namespace tolvan::dashboard

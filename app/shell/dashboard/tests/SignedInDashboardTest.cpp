/*
 * Signs in twice on one SignedInDashboard and compares the second dashboard with the first, which
 * was changed in between. The changes go in through the first one's presenters, and the same
 * properties are read from the next one. The test ends with the lifetime of the replaced
 * presenters, watched through a QPointer.
 */
#include "async/testing/ManualClock.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "shell/dashboard/SignedInDashboard.h"
#include "shell/dashboard/testing/FakeDashboardSession.h"
#include "viewkit/theme/PanelLayout.h"

#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace tolvan::dashboard {
namespace {

// Each sign-in gets a dashboard of its own: what one account left open, typed or failed is not
// shown to the next, and the earlier presenters go once the main loop turns.
TEST(SignedInDashboardTest, EachSignInStartsAFreshDashboard) {
    // Everything handed to the dashboards is declared before them, so it is destroyed after them.
    host::HostAppState state;
    hostsession::SessionState hostSession;
    FakeDashboardSession session;
    async::ManualClock clock;
    viewkit::theme::PanelLayout layout;
    QTemporaryDir logDir;
    hostsession::RemoteSessionLogStore store(logDir.filePath(QStringLiteral("log.json")), clock);
    SignedInDashboard dashboards({.host = state,
                                  .hostSession = hostSession,
                                  .session = session,
                                  .sessionLog = store,
                                  .clock = clock,
                                  .layout = layout,
                                  .email = [] { return std::optional<QString>(); }},
                                 {});
    EXPECT_EQ(dashboards.current(), nullptr) << "nobody signed in yet";

    // These flags belong to the host state, which both dashboards share, and stay set through the
    // second sign-in. Only what the presenters hold is expected to start over.
    state.hasServiceError.set(true);
    state.ownershipConflict.set(true);
    auto &first = dashboards.signIn();
    EXPECT_EQ(dashboards.current(), &first);
    // The starting values are read instead of assumed, so the later comparison holds whichever way
    // the lists start. The toggles below then move the first dashboard away from them.
    const bool onlineExpanded = first.macs()->onlineExpanded();
    const bool offlineExpanded = first.macs()->offlineExpanded();
    first.macs()->pairMac();
    first.macs()->setEnteredPairCode(QStringLiteral("K7Q-2MX"));
    first.macs()->toggleOnline();
    first.macs()->toggleOffline();
    first.shell()->showRemoteLog();
    first.dashboard()->toggleMacStatus();
    first.dashboard()->setTransferError(QStringLiteral("Could not remove the link."));
    // A QPointer turns null when its object is destroyed, so the checks below need not touch the
    // object itself.
    const QPointer<MacsSection> firstMacs = first.macs();

    auto &next = dashboards.signIn();
    EXPECT_EQ(dashboards.current(), &next);
    EXPECT_EQ(dashboards.header(), next.header());
    EXPECT_EQ(dashboards.shell(), next.shell());
    EXPECT_FALSE(next.macs()->showsAddMac());
    EXPECT_EQ(next.macs()->enteredPairCode(), "");
    EXPECT_EQ(next.macs()->onlineExpanded(), onlineExpanded);
    EXPECT_EQ(next.macs()->offlineExpanded(), offlineExpanded);
    EXPECT_FALSE(next.shell()->showsRemoteLog());
    EXPECT_TRUE(next.dashboard()->macStatusExpanded());
    EXPECT_FALSE(next.dashboard()->showsTransferError());

    EXPECT_FALSE(firstMacs.isNull()) << "kept until the panel that bound it has gone";
    // No event loop runs in this test, so the deferred deletes have to be delivered by hand; the
    // null receiver means those of all objects.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(firstMacs.isNull());
    store.waitForSaves();
}

}  // namespace
}  // namespace tolvan::dashboard

#include "shell/dashboard/DashboardRules.h"
#include "viewkit/theme/BrandTheme.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tolvan::dashboard {
namespace {

using protocol::HostConnectionState;
using protocol::PermissionState;
using viewkit::theme::BrandTheme;

host::ConnectedHostDevice device(const char *name, protocol::ControllerDeviceFamily family) {
    return {protocol::Uuid::random(), std::nullopt, QString::fromUtf8(name), family};
}

TEST(HostStatusTest, ByConnectedControllerThenErrorPairCodeAndReachability) {
    using Setup = std::function<void(host::HostAppState &, hostsession::SessionState &)>;
    const auto withController = [](HostConnectionState connection) {
        return Setup([connection](host::HostAppState &s, hostsession::SessionState &session) {
            session.connectedDevices.set({device("Phone", protocol::ControllerDeviceFamily::iPhone)});
            s.connectionState.set(connection);
            s.hasServiceError.set(true);  // a listed controller decides over an error
        });
    };
    const struct {
        const char *what;
        Setup setup;
        HostStatus status;
    } cases[] = {
        {"controller, offline",
         withController(HostConnectionState::offline()),
         {"Online", BrandTheme::dashboardGood()}},
        {"connecting",
         withController(HostConnectionState::connecting()),
         {"Connecting", BrandTheme::dashboardWarning()}},
        {"waiting",
         withController(HostConnectionState::waitingForApproval()),
         {"Awaiting approval", BrandTheme::dashboardWarning()}},
        {"connected", withController(HostConnectionState::connected()), {"Connected", BrandTheme::dashboardGood()}},
        {"view only", withController(HostConnectionState::viewOnly()), {"View only", BrandTheme::dashboardWarning()}},
        {"permission",
         withController(HostConnectionState::permissionRequired()),
         {"Permission required", BrandTheme::dashboardWarning()}},
        {"reconnecting",
         withController(HostConnectionState::reconnecting(3)),
         {"Reconnecting", BrandTheme::dashboardWarning()}},
        {"disconnected", withController(HostConnectionState::disconnected()), {"Online", BrandTheme::dashboardGood()}},
        {"no controller, service error, pair code",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.hasServiceError.set(true);
             s.pairCode.set("ABC123");
             s.connectionState.set(HostConnectionState::connected());
         },
         {"Offline", BrandTheme::brandRed()}},
        {"no pair code yet, control plane reachable",
         [](host::HostAppState &s, hostsession::SessionState &) { s.readiness.modify([](auto &r) { r.controlPlaneReachable = true; }); },
         {"Checking", BrandTheme::dashboardNeutral()}},
        {"pair code, reachable",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.pairCode.set("ABC123");
             s.readiness.modify([](auto &r) { r.controlPlaneReachable = true; });
         },
         {"Online", BrandTheme::dashboardGood()}},
        {"pair code, unreachable",
         [](host::HostAppState &s, hostsession::SessionState &) { s.pairCode.set("ABC123"); },
         {"Offline", BrandTheme::brandRed()}},
    };
    for (const auto &c : cases) {
        host::HostAppState state;
        hostsession::SessionState session;
        c.setup(state, session);
        const auto status = hostStatus(state, session);
        EXPECT_EQ(status.label, c.status.label) << c.what;
        EXPECT_EQ(status.colour, c.status.colour) << c.what;
    }
}

TEST(BannerTest, TitleAndMessageByTheFirstRuleThatApplies) {
    using Setup = std::function<void(host::HostAppState &, hostsession::SessionState &)>;
    const struct {
        const char *what;
        Setup setup;
        QString title, html;
        bool offersRemove;
    } cases[] = {
        {"conflict with a route code and a known address",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.ownershipConflict.set(true);
             s.serviceErrorCode.set("TR-ROUTE-002");
             s.previousOwnerEmail.set("a<b>@example.com");
             s.serviceErrorMessage.set("ignored");
         },
         "Linked to Another Account",
         "This Mac is linked to <b>a&lt;b&gt;@example.com</b>. Remove it from that account to use this Mac.", true},
        {"conflict without an address", [](host::HostAppState &s, hostsession::SessionState &) { s.ownershipConflict.set(true); },
         "Linked to Another Account",
         "This Mac is linked to another account. Remove the previous link to use this Mac.", true},
        {"route code, no controller",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.serviceErrorCode.set("TR-ROUTE-002");
             s.serviceErrorMessage.set("Port 443 is closed & unreachable.");
         },
         "Remote route unavailable · TR-ROUTE-002", "Port 443 is closed &amp; unreachable.", false},
        {"route code, controller connected",
         [](host::HostAppState &s, hostsession::SessionState &session) {
             s.serviceErrorCode.set("TR-ROUTE-001");
             session.connectedDevices.set({device("Mac", protocol::ControllerDeviceFamily::mac)});
         },
         "Public route unavailable · TR-ROUTE-001", "Starting Tolvan Remote…", false},
        {"another family, empty error message: the status message",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.serviceErrorCode.set("TR-HOST-003");
             s.serviceErrorMessage.set("");
             s.statusMessage.set("Waiting for the agent.");
         },
         "Connection lost · TR-HOST-003", "Waiting for the agent.", false},
        {"no code, no messages",
         [](host::HostAppState &s, hostsession::SessionState &) {
             s.serviceErrorMessage.set("");
             s.statusMessage.set("");
         },
         "Connection lost", "Connection unavailable.", false},
        {"a code that only contains the route family",
         [](host::HostAppState &s, hostsession::SessionState &) { s.serviceErrorCode.set("XTR-ROUTE-1"); }, "Connection lost · XTR-ROUTE-1",
         "Starting Tolvan Remote…", false},
    };
    for (const auto &c : cases) {
        host::HostAppState state;
        hostsession::SessionState session;
        state.hasServiceError.set(true);
        c.setup(state, session);
        const auto b = banner(state, session, false, std::nullopt);
        EXPECT_TRUE(b.shown) << c.what;
        EXPECT_EQ(b.title, c.title) << c.what;
        EXPECT_EQ(b.messageHtml(), c.html) << c.what;
        EXPECT_EQ(b.offersRemove, c.offersRemove) << c.what;
    }
}

TEST(BannerTest, RemoveDisabledWhileTransferringAndTheTransferErrorGoesWithTheBanner) {
    host::HostAppState state;
    const hostsession::SessionState session;
    state.ownershipConflict.set(true);
    state.hasServiceError.set(true);
    const auto transferring = banner(state, session, true, QString("Could not remove the link."));
    EXPECT_TRUE(transferring.offersRemove);
    EXPECT_FALSE(transferring.removeEnabled);
    EXPECT_EQ(transferring.transferError, QString("Could not remove the link."));
    EXPECT_TRUE(banner(state, session, false, std::nullopt).removeEnabled);

    state.hasServiceError.set(false);
    EXPECT_FALSE(banner(state, session, false, QString("Could not remove the link.")).shown);
}

TEST(SessionAreaTest, IdleAndConnectedCardsAndTheInventoryStrip) {
    host::HostAppState state;
    hostsession::SessionState session;
    auto idle = sessionArea(state, session);
    EXPECT_FALSE(idle.deviceConnected);
    EXPECT_EQ(idle.icon, "display");
    EXPECT_EQ(idle.headline, "No devices connected");
    EXPECT_EQ(idle.subtitle, "Connect from your remote device.");
    EXPECT_TRUE(idle.showsStrip);
    EXPECT_EQ(idle.displaysValue, "0");
    EXPECT_EQ(idle.desktopsValue, "—");

    const auto first = device("Anna's iPad", protocol::ControllerDeviceFamily::iPad);
    session.connectedDevices.set({first, device("Other", protocol::ControllerDeviceFamily::mac)});
    session.availableDisplays.set({{1, "Built-in"}, {2, "Studio Display"}});
    session.availableDesktops.set({{}, {}, {}});
    session.desktopInventoryAvailable.set(true);
    const struct {
        std::optional<std::uint32_t> active;
        QString subtitle;
    } displays[] = {{std::nullopt, "Remote session active"}, {2, "Studio Display"}, {7, "Remote session active"}};
    for (const auto &d : displays) {
        session.activeDisplayID.set(d.active);
        const auto area = sessionArea(state, session);
        EXPECT_TRUE(area.deviceConnected);
        EXPECT_EQ(area.device, first);  // the first listed controller only
        EXPECT_EQ(area.icon, "ipad");
        EXPECT_EQ(area.headline, "Anna's iPad");
        EXPECT_EQ(area.subtitle, d.subtitle);
        EXPECT_EQ(area.displaysValue, "2");
        EXPECT_EQ(area.desktopsValue, "3");
    }

    state.ownershipConflict.set(true);
    EXPECT_FALSE(sessionArea(state, session).showsStrip);
    EXPECT_TRUE(sessionArea(state, session).deviceConnected);
}

TEST(SessionAreaTest, DeviceIconByFamily) {
    const struct {
        protocol::ControllerDeviceFamily family;
        const char *icon;
    } cases[] = {{protocol::ControllerDeviceFamily::iPhone, "iphone"},
                 {protocol::ControllerDeviceFamily::iPad, "ipad"},
                 {protocol::ControllerDeviceFamily::mac, "desktopcomputer"},
                 {protocol::ControllerDeviceFamily::unknown, "display"}};
    for (const auto &c : cases) {
        const host::HostAppState state;
        hostsession::SessionState session;
        session.connectedDevices.set({device("x", c.family)});
        EXPECT_EQ(sessionArea(state, session).icon, c.icon);
    }
}

TEST(StatusCardTest, StartAtLoginKeepAwakeAndPairCodeRows) {
    const hostsession::SessionState session;
    const struct {
        PermissionState launch;
        StatusValue startAtLogin;
    } launches[] = {{PermissionState::granted, {"Enabled", true}},
                    {PermissionState::unknown, {"Disabled", false}},
                    {PermissionState::denied, {"Disabled", false}},
                    {PermissionState::restricted, {"Disabled", false}}};
    for (const auto &l : launches) {
        host::HostAppState state;
        state.readiness.modify([&](auto &r) { r.launchAtLogin = l.launch; });
        EXPECT_EQ(statusCard(state, session).startAtLogin, l.startAtLogin);
    }

    // Another keep-awake process is named only when it says for whom; our own is "Enabled".
    const struct {
        host::KeepAwakeStatus status;
        QString holder;
        std::optional<StatusValue> value;
    } awake[] = {{host::KeepAwakeStatus::external, "Terminal", StatusValue{"Active · Terminal", true}},
                 {host::KeepAwakeStatus::external, "Video Player", StatusValue{"Active · Video Player", true}},
                 {host::KeepAwakeStatus::external, "", StatusValue{"Active", true}},
                 {host::KeepAwakeStatus::tolvanRemote, "", StatusValue{"Enabled", true}},
                 {host::KeepAwakeStatus::disabled, "", std::nullopt}};
    for (const auto &a : awake) {
        host::HostAppState state;
        state.keepAwakeStatus.set(a.status);
        state.keepAwakeHolder.set(a.holder);
        EXPECT_EQ(statusCard(state, session).keepAwake, a.value) << a.holder.toStdString();
    }

    host::HostAppState state;
    EXPECT_FALSE(statusCard(state, session).pairCode);
    state.pairCode.set("K7Q-2MX");
    EXPECT_EQ(statusCard(state, session).pairCode, QString("K7Q-2MX"));
    EXPECT_EQ(copyAccessibilityLabel("K7Q-2MX"), "Copy Pair Code K7Q-2MX");
    EXPECT_EQ(copyHelp(true), "Copied");
    EXPECT_EQ(copyHelp(false), "Copy Pair Code");
}

// The card's rows as they are drawn: start at login, keep awake and the pair code in that order,
// each with what trails it, a positive value in the icon colour with a green dot, a negative one
// in red without a dot.
TEST(StatusCardTest, RowsTrailTheirValueTheEnableButtonOrThePairCode) {
    using Trailing = StatusRow::Trailing;
    const QColor red = BrandTheme::brandRed(), icon = BrandTheme::dashboardIcon(), green = BrandTheme::dashboardGood();
    const QColor clear(Qt::transparent);
    const StatusRow enabled{"startAtLogin", "gearshape", "Start at login", Trailing::value, "Enabled", icon, green};
    const StatusRow disabled{"startAtLogin", "gearshape", "Start at login", Trailing::value, "Disabled", red, clear};
    const StatusRow enable{"keepAwake", "moon", "Keep Mac awake", Trailing::enableButton, {}, {}, {}};
    const StatusRow awakeHere{"keepAwake", "moon", "Keep Mac awake", Trailing::value, "Enabled", icon, green};
    const StatusRow awakeElsewhere{"keepAwake", "moon", "Keep Mac awake", Trailing::value, "Active · Terminal", icon,
                                   green};
    const StatusRow copy{"pairCode", "number", "Pair Code", Trailing::copyButton, {}, {}, {}};
    const StatusRow unavailable{"pairCode", "number", "Pair Code", Trailing::unavailable, {}, {}, {}};
    const struct {
        const char *name;
        std::function<void(host::HostAppState &)> arrange;
        std::vector<StatusRow> rows;
    } cases[] = {
        {"a fresh host", [](auto &) {}, {disabled, enable, unavailable}},
        {"all there",
         [](auto &s) {
             s.readiness.modify([](auto &r) { r.launchAtLogin = PermissionState::granted; });
             s.keepAwakeStatus.set(host::KeepAwakeStatus::tolvanRemote);
             s.pairCode.set("K7Q-2MX");
         },
         {enabled, awakeHere, copy}},
        {"kept awake by another process",
         [](auto &s) {
             s.keepAwakeStatus.set(host::KeepAwakeStatus::external);
             s.keepAwakeHolder.set("Terminal");
         },
         {disabled, awakeElsewhere, unavailable}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host::HostAppState state;
        const hostsession::SessionState session;
        c.arrange(state);
        const auto rows = statusRows(statusCard(state, session));
        ASSERT_EQ(rows.size(), c.rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(rows[i].key.toStdString());
            EXPECT_EQ(rows[i], c.rows[i]);
        }
    }
}

TEST(PanelHeightTest, RoundedUpToAWholePointAndCappedAtTheScreen) {
    const double nan = std::nan("");
    const struct {
        double measured, available;
        std::optional<double> height;
    } cases[] = {
        {512.01, 1080, 513}, {512, 1080, 512}, {700.2, 600, 600},       {700.2, 600.7, 600},
        {512.01, nan, 513},  {512.01, 0, 513}, {0, 1080, std::nullopt}, {nan, 1080, std::nullopt},
    };
    for (const auto &c : cases)
        EXPECT_EQ(panelHeight(c.measured, c.available), c.height) << c.measured << " on " << c.available;
}

}  // namespace
}  // namespace tolvan::dashboard

namespace tolvan::dashboard {
namespace {

TEST(StatusNoticeTest, FailuresTheBannerDoesNotShowGetALineOfTheirOwn) {
    const struct {
        const char *name;
        bool serviceError;
        const char *status;
        std::optional<QString> transferError;
        std::optional<QString> notice;
    } cases[] = {
        {"a ready host", false, "Ready for remote connections.", std::nullopt, std::nullopt},
        {"keep awake failed", false, "Could not keep this Mac awake: no inhibitor", std::nullopt,
         QString("Could not keep this Mac awake: no inhibitor")},
        {"start at login failed", false, "Could not enable start at login: denied", std::nullopt,
         QString("Could not enable start at login: denied")},
        {"a failed removal outlives the banner", false, "Ready for remote connections.", QString("Refused."),
         QString("Refused.")},
        {"the banner shows both", true, "Could not refresh status: offline", QString("Refused."), std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        host::HostAppState state;
        state.hasServiceError.set(c.serviceError);
        state.statusMessage.set(c.status);
        const hostsession::SessionState session;
        EXPECT_EQ(statusNotice(state, banner(state, session, false, c.transferError)), c.notice);
    }
}

}  // namespace
}  // namespace tolvan::dashboard

#include "accountviews/AccountMenuItems.h"
#include "async/testing/ManualClock.h"
#include "shell/dashboard/DashboardHeader.h"

#include <QMenu>

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace tolvan::dashboard {
namespace {

using namespace std::chrono_literals;

// A header whose operations record when they begin and end; the host's status takes 1 s of
// virtual time, the Macs 2 s.
struct HeaderFixture : testing::Test {
    host::HostAppState state;
    async::ManualClock clock;
    std::vector<std::string> calls;
    std::optional<QString> identityFailure;
    bool statusFails = false;
    std::optional<QString> email = QString("anna@example.com");

    DashboardHeader::Operation timed(std::string name, std::chrono::seconds takes, bool *fails = nullptr) {
        return [this, name, takes, fails](std::stop_token stop) -> QCoro::Task<> {
            calls.push_back(name + " begins");
            co_await clock.sleepFor(stop, takes);
            calls.push_back(name + " ends");
            if (fails && *fails) throw std::runtime_error("refresh failed");
        };
    }
    DashboardHeader::Operation step(std::string name) { return timed(std::move(name), 1s); }

    DashboardHeader header{
        state, [this] { return email; },
        DashboardHeader::Commands{
            .refreshHostStatus = timed("status", 1s, &statusFails),
            .refreshHosts = timed("hosts", 2s),
            .resetControllerForSignOut = step("reset controller"),
            .signOutHost = step("sign out host"),
            .signOutIdentity =
                [this] {
                    calls.push_back("sign out identity");
                    return identityFailure;
                },
            .finishSignOut = [this] { calls.push_back("finish"); },
            .showSignOutError = [this](const QString &text) { calls.push_back("error " + text.toStdString()); },
            .requestScreenCapture = step("request screen"),
            .refreshLocalState = step("refresh local"),
            .requestAccessibility = step("request accessibility"),
            .requestEventPosting = step("request event posting"),
            .enableStartAtLogin = step("enable login"),
            .setKeepMacAwake = [this](bool on) { calls.push_back(on ? "awake on" : "awake off"); },
            .showRemoteLog = [this] { calls.push_back("remote log"); },
            .deleteAccount = [this] { calls.push_back("delete account"); },
            .openUrl = [](const QUrl &) {},
            .addUpdateItem = [](QMenu &menu) { menu.addAction("Check for Updates…"); },
            .quit = [this] { calls.push_back("quit"); },
        }};

    std::vector<QString> texts(const QMenu &menu) {
        std::vector<QString> out;
        for (const auto *action : menu.actions())
            if (!action->isSeparator() || !action->text().isEmpty()) out.push_back(action->text());
        return out;
    }
    QAction *find(const QMenu &menu, const QString &text) {
        for (auto *action : menu.actions())
            if (action->text() == text) return action;
        for (auto *action : menu.actions())
            if (action->menu())
                if (auto *found = find(*action->menu(), text)) return found;
        return nullptr;
    }
};

TEST_F(HeaderFixture, RefreshRunsBothAtOnceAndRefusesASecondStartUntilBothEnd) {
    for (const bool fails : {false, true}) {
        SCOPED_TRACE(fails ? "the host's refresh fails" : "both succeed");
        calls.clear();
        statusFails = fails;
        header.refreshAllStatus();
        EXPECT_TRUE(header.isRefreshingStatus());
        header.refreshAllStatus();
        clock.drain();
        EXPECT_EQ(calls, (std::vector<std::string>{"status begins", "hosts begins"}));
        clock.advance(1s);
        EXPECT_TRUE(header.isRefreshingStatus());
        clock.advance(1s);
        EXPECT_FALSE(header.isRefreshingStatus());
        EXPECT_EQ(calls.size(), 4u);
    }
}

TEST_F(HeaderFixture, LogOutSignsOutControllerHostThenIdentity) {
    header.logOut();
    clock.advance(2s);
    EXPECT_EQ(calls,
              (std::vector<std::string>{"reset controller begins", "reset controller ends", "sign out host begins",
                                        "sign out host ends", "sign out identity", "finish"}));

    calls.clear();
    identityFailure = "The network connection was lost.";
    header.logOut();
    clock.advance(2s);
    EXPECT_EQ(calls.back(), "error The network connection was lost.");
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "finish"), 0);
}

TEST_F(HeaderFixture, MenuFollowsAccountPermissionsAndKeepAwake) {
    const struct {
        std::optional<QString> email;
        bool listed;
    } emails[] = {{QString("anna@example.com"), true}, {QString(""), false}, {std::nullopt, false}};
    for (const auto &e : emails) {
        email = e.email;
        QMenu menu;
        header.fillSettingsMenu(menu);
        const auto items = texts(menu);
        ASSERT_GE(items.size(), 3u);
        EXPECT_EQ(items[0], "Signed in as");
        EXPECT_EQ(items[1], e.listed ? "anna@example.com" : "Log Out");
        EXPECT_EQ(items.back(), accountviews::applicationVersionText());
        EXPECT_NE(find(menu, DashboardHeader::networkSupportText()), nullptr);
    }

    state.readiness.modify([](auto &r) {
        r.screenCapture = protocol::PermissionState::granted;
        r.launchAtLogin = protocol::PermissionState::denied;
    });
    state.eventPostingPermission.set(protocol::PermissionState::granted);
    QMenu menu;
    header.fillSettingsMenu(menu);
    const auto *permissions = find(menu, "Permissions")->menu();
    EXPECT_EQ(texts(*permissions), (std::vector<QString>{"Screen Recording: Granted", "Grant Accessibility",
                                                         "Remote Control: Granted", "Grant Start at Login"}));
    state.readiness.modify([](auto &r) { r.launchAtLogin = protocol::PermissionState::restricted; });
    QMenu notInstalled;
    header.fillSettingsMenu(notInstalled);
    EXPECT_FALSE(find(*find(notInstalled, "Permissions")->menu(), "Start at Login: Installed app only")->isEnabled())
        << "nothing to grant outside the installed app";
    find(menu, "Grant Accessibility")->trigger();
    clock.advance(1s);
    EXPECT_EQ(calls, (std::vector<std::string>{"request accessibility begins", "request accessibility ends"}));

    state.readiness.modify([](auto &r) { r.screenCapture = protocol::PermissionState::denied; });
    QMenu again;
    header.fillSettingsMenu(again);
    calls.clear();
    find(again, "Grant Screen Recording")->trigger();
    clock.advance(2s);
    EXPECT_EQ(calls, (std::vector<std::string>{"request screen begins", "request screen ends", "refresh local begins",
                                               "refresh local ends"}));
}

TEST_F(HeaderFixture, KeepAwakeToggleIsOursToSwitchUnlessAnotherProcessKeepsTheMacAwake) {
    const struct {
        host::KeepAwakeStatus status;
        bool checked, enabled;
    } cases[] = {{host::KeepAwakeStatus::disabled, false, true},
                 {host::KeepAwakeStatus::tolvanRemote, true, true},
                 {host::KeepAwakeStatus::external, true, false}};
    for (const auto &c : cases) {
        state.keepAwakeStatus.set(c.status);
        QMenu menu;
        header.fillSettingsMenu(menu);
        auto *toggle = find(menu, "Keep Mac Awake");
        EXPECT_EQ(toggle->isChecked(), c.checked);
        EXPECT_EQ(toggle->isEnabled(), c.enabled);
    }
    state.keepAwakeStatus.set(host::KeepAwakeStatus::disabled);
    QMenu menu;
    header.fillSettingsMenu(menu);
    find(menu, "Keep Mac Awake")->trigger();
    find(menu, "Remote Log")->trigger();
    find(menu, "Delete Account")->trigger();
    find(menu, "Quit Tolvan Remote")->trigger();
    EXPECT_EQ(calls, (std::vector<std::string>{"awake on", "remote log", "delete account", "quit"}));
}

}  // namespace
}  // namespace tolvan::dashboard

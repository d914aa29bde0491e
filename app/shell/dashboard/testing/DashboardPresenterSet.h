#pragma once
#include "host/HostAppState.h"
#include "hostsession/RemoteSessionLogStore.h"
#include "hostsession/SessionState.h"
#include "shell/dashboard/DashboardPresenters.h"
#include "shell/dashboard/testing/FakeDashboardSession.h"
#include "viewkit/theme/PanelLayout.h"

#include <QTemporaryDir>

namespace tolvan::dashboard {

// Every section presenter of the dashboard over one host state, a session state of its own (the
// tests set its fields), a fake controller session and a session log in a folder of its own,
// bundled for the panel: the view tests' dashboard. The pairing error clears as the host clears
// it; other actions are inert unless given.
struct DashboardPresenterSet {
    // `state` and `clock` must outlive the set.
    DashboardPresenterSet(host::HostAppState &state, async::Clock &clock,
                          PermissionOnboarding::Commands onboardingCommands = {})
        : store(logDir.filePath(QStringLiteral("log.json")), clock),
          dashboard(state, hostSession, clock, layout, {}),
          header(state, [] { return std::optional<QString>(); }, {}),
          onboarding(state, std::move(onboardingCommands)),
          macs(state, session, {.clearPairingError = [&state] { state.pairingError.set(std::nullopt); }}),
          shell(state, session, {.refreshLocalState = [](std::stop_token) -> QCoro::Task<> { co_return; }}),
          log(store),
          all({dashboard, header, onboarding, macs, shell, log}) {}
    ~DashboardPresenterSet() { store.waitForSaves(); }

    QTemporaryDir logDir;
    hostsession::SessionState hostSession;
    FakeDashboardSession session;
    viewkit::theme::PanelLayout layout;
    hostsession::RemoteSessionLogStore store;
    HostDashboard dashboard;
    DashboardHeader header;
    PermissionOnboarding onboarding;
    MacsSection macs;
    DashboardShell shell;
    RemoteSessionLogPresenter log;
    DashboardPresenters all;
};

}  // namespace tolvan::dashboard

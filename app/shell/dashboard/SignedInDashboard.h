#pragma once
#include "shell/dashboard/DashboardHeader.h"
#include "shell/dashboard/DashboardPresenters.h"
#include "shell/dashboard/DashboardSession.h"
#include "shell/dashboard/DashboardShell.h"
#include "shell/dashboard/HostDashboard.h"
#include "shell/dashboard/MacsSection.h"
#include "shell/dashboard/PermissionOnboarding.h"
#include "shell/dashboard/RemoteSessionLogPresenter.h"

#include <functional>
#include <memory>
#include <optional>

namespace tolvan::hostsession {
class RemoteSessionLogStore;
struct SessionState;
}  // namespace tolvan::hostsession
namespace tolvan::viewkit::theme {
class PanelLayout;
}

namespace tolvan::dashboard {

// The host dashboard's section presenters of the signed-in user, made anew at each sign-in, so
// that nothing one account left open or typed (the pair-code form and its code, the lists'
// toggles, the remote log, a failed removal's line) shows to the next. Main thread only.
class SignedInDashboard {
public:
    // What every dashboard reads; it must outlive this.
    struct Models {
        const host::HostAppState &host;
        const hostsession::SessionState &hostSession;
        DashboardSession &session;
        const hostsession::RemoteSessionLogStore &sessionLog;
        async::Clock &clock;
        viewkit::theme::PanelLayout &layout;
        std::function<std::optional<QString>()> email;
    };
    // What its sections run.
    struct Commands {
        HostDashboard::Actions dashboard;
        DashboardHeader::Commands header;
        PermissionOnboarding::Commands onboarding;
        MacsSection::Actions macs;
        DashboardShell::Actions shell;
    };

    SignedInDashboard(Models models, Commands commands);
    // The panel that binds the current presenters must be gone before.
    ~SignedInDashboard();

    // A user signed in: a new dashboard's presenters. The ones before go once the main loop next
    // turns, after the panel that bound them.
    DashboardPresenters &signIn();
    // The current dashboard's presenters; none before the first sign-in.
    DashboardPresenters *current() const;
    DashboardHeader *header() const;
    DashboardShell *shell() const;

private:
    class Sections;
    struct DeferredDelete {
        void operator()(Sections *sections) const;
    };

    Models m_models;
    Commands m_commands;
    std::unique_ptr<Sections, DeferredDelete> m_sections;
};

}  // namespace tolvan::dashboard

#include "shell/dashboard/SignedInDashboard.h"

namespace tolvan::dashboard {

// One dashboard's presenters, bundled for its panel.
class SignedInDashboard::Sections : public QObject {
public:
    Sections(const Models &models, const Commands &commands)
        : dashboard(models.host, models.hostSession, models.clock, models.layout, commands.dashboard),
          header(models.host, models.email, commands.header),
          onboarding(models.host, commands.onboarding),
          macs(models.host, models.session, commands.macs),
          shell(models.host, models.session, commands.shell),
          remoteLog(models.sessionLog),
          all({dashboard, header, onboarding, macs, shell, remoteLog}) {}

    HostDashboard dashboard;
    DashboardHeader header;
    PermissionOnboarding onboarding;
    MacsSection macs;
    DashboardShell shell;
    RemoteSessionLogPresenter remoteLog;
    DashboardPresenters all;
};

void SignedInDashboard::DeferredDelete::operator()(Sections *sections) const {
    if (sections) sections->deleteLater();
}

SignedInDashboard::SignedInDashboard(Models models, Commands commands)
    : m_models(std::move(models)), m_commands(std::move(commands)) {}

// The last dashboard goes with this at once: its panel went before.
SignedInDashboard::~SignedInDashboard() { delete m_sections.release(); }

DashboardPresenters &SignedInDashboard::signIn() {
    m_sections.reset(new Sections(m_models, m_commands));
    return m_sections->all;
}

DashboardPresenters *SignedInDashboard::current() const { return m_sections ? &m_sections->all : nullptr; }
DashboardHeader *SignedInDashboard::header() const { return m_sections ? &m_sections->header : nullptr; }
DashboardShell *SignedInDashboard::shell() const { return m_sections ? &m_sections->shell : nullptr; }

}  // namespace tolvan::dashboard

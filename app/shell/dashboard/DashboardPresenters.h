/*
 * Gives QML a single object from which the panel reaches six presenters that are created and owned
 * elsewhere. It adds no state or signals of its own: each property passes on the address of a
 * section given at construction. The properties are CONSTANT because those addresses never change
 * during this object's life.
 */
#pragma once
#include "shell/dashboard/DashboardHeader.h"
#include "shell/dashboard/DashboardShell.h"
#include "shell/dashboard/HostDashboard.h"
#include "shell/dashboard/MacsSection.h"
#include "shell/dashboard/PermissionOnboarding.h"
#include "shell/dashboard/RemoteSessionLogPresenter.h"

#include <QtQml/qqmlregistration.h>
#include <QObject>

namespace tolvan::dashboard {

// The host dashboard's section presenters, handed to its panel as one. Main thread only.
class DashboardPresenters : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("Made by the composition root")
    Q_PROPERTY(tolvan::dashboard::HostDashboard *dashboard READ dashboard CONSTANT)
    Q_PROPERTY(tolvan::dashboard::DashboardHeader *header READ header CONSTANT)
    Q_PROPERTY(tolvan::dashboard::PermissionOnboarding *onboarding READ onboarding CONSTANT)
    Q_PROPERTY(tolvan::dashboard::MacsSection *macs READ macs CONSTANT)
    Q_PROPERTY(tolvan::dashboard::DashboardShell *shell READ shell CONSTANT)
    Q_PROPERTY(tolvan::dashboard::RemoteSessionLogPresenter *remoteLog READ remoteLog CONSTANT)
public:
    // References make every section mandatory: the struct cannot be made with one left out. They
    // also cannot be rebound later, which the CONSTANT properties rely on.
    struct Sections {
        HostDashboard &dashboard;  // the banner, the session area and the host status card
        DashboardHeader &header;
        PermissionOnboarding &onboarding;
        MacsSection &macs;
        DashboardShell &shell;
        RemoteSessionLogPresenter &remoteLog;
    };

    // The sections must outlive this.
    explicit DashboardPresenters(Sections sections, QObject *parent = nullptr)
        : QObject(parent), m_sections(sections) {}

    // The getters return addresses of referenced objects, so the result is never null and the
    // caller does not own it.
    HostDashboard *dashboard() const { return &m_sections.dashboard; }
    DashboardHeader *header() const { return &m_sections.header; }
    PermissionOnboarding *onboarding() const { return &m_sections.onboarding; }
    MacsSection *macs() const { return &m_sections.macs; }
    DashboardShell *shell() const { return &m_sections.shell; }
    RemoteSessionLogPresenter *remoteLog() const { return &m_sections.remoteLog; }

    // The panel that shows them.
    static QUrl panel() { return QUrl(QStringLiteral("qrc:/qt/qml/Tolvan/Dashboard/qml/HostDashboardPanel.qml")); }

private:
    // Copying the struct copies the references, not the presenters, so the Sections passed in may
    // be a temporary.
    Sections m_sections;
};

}  // namespace tolvan::dashboard

// The popover's content: the panel of the signed-in state (sign-in or dashboard), framed to the
// shared panel size. Nobody signed in, it shows the sign-in panel; signed in, the host dashboard
// once its presenters are given; otherwise the loading layer and its settings menu.
import QtQuick
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    id: root
    required property QtObject content
    property QtObject dashboard: null  // HostDashboard
    property QtObject dashboardHeader: null  // DashboardHeader
    property QtObject onboarding: null  // PermissionOnboarding
    property QtObject dashboardMacs: null  // MacsSection
    property QtObject dashboardShell: null  // DashboardShell
    property QtObject dashboardRemoteLog: null  // RemoteSessionLogPresenter
    readonly property bool showsDashboard: content.signedIn && dashboard !== null && dashboardHeader !== null
    objectName: "popoverRoot"
    width: PanelLayout.width
    height: PanelLayout.height
    color: "white"

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: !root.content.signedIn && root.content.login !== null
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "settingsButton" }
    }
    Loader {
        anchors.fill: parent
        active: (root.content.signedIn || root.content.login === null) && !root.showsDashboard
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "settingsButton" }
    }
    Loader {
        id: dashboardLoader
        anchors.fill: parent
        function load() {
            if (root.showsDashboard)
                setSource("qrc:/shell/dashboard/qml/HostDashboardPanel.qml",
                          { dashboard: root.dashboard, header: root.dashboardHeader, macs: root.dashboardMacs,
                            shell: root.dashboardShell, remoteLog: root.dashboardRemoteLog,
                            onboarding: root.onboarding })
            else
                source = ""
        }
        Connections { target: root; function onShowsDashboardChanged() { dashboardLoader.load() } }
        Component.onCompleted: load()
    }
}

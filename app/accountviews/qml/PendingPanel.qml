// A root's panel until its real content exists: the loading layer and the gear of its settings
// menu in the top-right corner. `content` is the root's RootContent.
import QtQuick
import Tolvan.Theme
import Tolvan.AccountViews

Item {
    id: panel
    required property RootContent content
    property alias menuButtonName: menuButton.objectName
    // For whom it waits: nobody signed in (no sign-in panel to show) or a signed-in user.
    readonly property int panel: content.panel
    objectName: "pendingPanel"

    LoadingLayer { anchors.fill: parent; presented: true }

    SettingsButton {
        id: menuButton
        z: 2
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.margins: 12
        label: panel.content.settingsLabel
        onClicked: (x, y) => panel.content.openSettingsMenu(Qt.point(x, y))
    }
}

// A root's panel until its real content exists: the loading layer and the gear of its settings
// menu in the top-right corner. `content` is the root's RootContent.
import QtQuick
import Tolvan.Views

Item {
    id: panel
    required property QtObject content
    property alias menuButtonName: menuButton.objectName
    objectName: content.panel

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

// The popover's content: the panel of the signed-in state (sign-in or dashboard), framed to the
// shared panel size. Until those panels exist each shows the loading overlay and its settings menu.
import QtQuick
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    id: root
    required property QtObject content
    objectName: "popoverRoot"
    width: PanelLayout.width
    height: PanelLayout.height
    color: "white"

    Item {
        objectName: content.panel
        anchors.fill: parent

        LoadingLayer { anchors.fill: parent; presented: true }

        SettingsButton {
            objectName: "settingsButton"
            z: 2
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            label: content.settingsLabel
            onClicked: (x, y) => content.openSettingsMenu(Qt.point(x, y))
        }
    }
}

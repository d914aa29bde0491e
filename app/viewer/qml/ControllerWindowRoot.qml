// The controller window's content: the sign-in panel while nobody is signed in, else the
// host picker or the remote screen. Until those exist it shows the loading layer and the
// window's account menu.
import QtQuick
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    required property QtObject content
    objectName: "controllerRoot"
    color: "white"

    Item {
        objectName: content.panel
        anchors.fill: parent

        LoadingLayer { anchors.fill: parent; presented: true }

        SettingsButton {
            objectName: "accountMenuButton"
            z: 2
            anchors.top: parent.top
            anchors.right: parent.right
            anchors.margins: 12
            label: content.settingsLabel
            onClicked: (x, y) => content.openSettingsMenu(Qt.point(x, y))
        }
    }
}

// The controller window's content: the sign-in panel while nobody is signed in, else the
// host picker or the remote screen. Until those exist it shows the loading layer and the
// window's account menu.
import QtQuick
import "qrc:/accountviews/qml"

Rectangle {
    required property QtObject content
    objectName: "controllerRoot"
    color: "white"

    PendingPanel { anchors.fill: parent; content: parent.content; menuButtonName: "accountMenuButton" }
}

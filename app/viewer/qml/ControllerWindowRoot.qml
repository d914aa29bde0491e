// The controller window's content: the sign-in panel while nobody is signed in, else the
// host picker or the remote screen. Until those exist a signed-in user sees the loading layer and
// the window's account menu.
import QtQuick
import "qrc:/accountviews/qml"

Rectangle {
    id: root
    required property QtObject content
    objectName: "controllerRoot"
    color: "white"

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: !root.content.signedIn && root.content.login !== null
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.content.signedIn || root.content.login === null
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
}

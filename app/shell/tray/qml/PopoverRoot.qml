// The popover's content: the panel of the signed-in state (sign-in or dashboard), framed to the
// shared panel size. Until the dashboard exists a signed-in user sees the loading layer and the
// settings menu.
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

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: !root.content.signedIn && root.content.login !== null
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "settingsButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.content.signedIn || root.content.login === null
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "settingsButton" }
    }
}

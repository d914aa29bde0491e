// The popover's content: the panel of the signed-in state (sign-in or dashboard), framed to the
// shared panel size. Until those panels exist each shows the loading layer and its settings menu.
import QtQuick
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    required property QtObject content
    objectName: "popoverRoot"
    width: PanelLayout.width
    height: PanelLayout.height
    color: "white"

    PendingPanel { anchors.fill: parent; content: parent.content; menuButtonName: "settingsButton" }
}

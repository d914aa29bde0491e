// The loading layer: the product logo above a spinner, over a white veil that swallows clicks.
import QtQuick
import Tolvan.Theme

Rectangle {
    id: overlay
    property bool isOpaque: false
    property string accessibilityLabel: "Loading"

    color: Overlays.veil(isOpaque)
    Accessible.role: Accessible.Animation
    Accessible.name: accessibilityLabel

    MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; hoverEnabled: true; onWheel: {} }

    Column {
        anchors.centerIn: parent
        spacing: 14
        Image {
            objectName: "productLogo"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 72; height: 72
            sourceSize: Qt.size(144, 144)
            fillMode: Image.PreserveAspectFit
            source: Theme.productLogo
        }
        Image {
            id: spinner
            objectName: "spinner"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32; height: 32
            sourceSize: Qt.size(64, 64)
            source: Theme.symbol("progress")
            // A turn in 0.9 s, stepped on the views' clock: each step redraws the spinner only,
            // in the same frame as the other animations' steps.
            AnimationTick {
                running: spinner.visible
                onTriggered: spinner.rotation = (spinner.rotation + 12) % 360
            }
        }
    }
}

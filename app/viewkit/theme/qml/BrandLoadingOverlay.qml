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
            objectName: "spinner"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32; height: 32
            sourceSize: Qt.size(64, 64)
            source: Theme.symbol("progress")
            RotationAnimator on rotation {
                from: 0; to: 360; duration: 900; loops: Animation.Infinite
                running: overlay.visible
            }
        }
    }
}

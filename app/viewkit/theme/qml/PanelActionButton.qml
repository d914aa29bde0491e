// The dashboard's small action buttons: 11 px semibold, 20 px high, 10 px side padding, radius 6,
// grey or (destructive) brand red; the whole button dims when disabled or pressed.
import QtQuick
import Tolvan.Theme

Item {
    id: button
    property string text
    property bool isDestructive: false
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: label.implicitWidth + 20
    implicitHeight: 20
    height: 20
    opacity: ButtonStyles.panelActionOpacity(enabled, pressed)
    Accessible.role: Accessible.Button
    Accessible.name: text

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: 6
        color: ButtonStyles.panelActionFill(button.isDestructive)
    }
    Text {
        id: label
        objectName: "label"
        anchors.centerIn: parent
        text: button.text
        font.family: Theme.fontFamily
        font.pixelSize: 11
        font.weight: Font.DemiBold
        color: ButtonStyles.panelActionLabel(button.isDestructive)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

// The wide primary button of connection screens: a red capsule 52 px high, or navy-tinted when
// the caller gives the disabled look (the look does not block clicks; the caller disables).
import QtQuick
import Tolvan.Theme

Item {
    id: button
    property string text
    property bool isEnabled: true
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitHeight: 52
    height: 52
    opacity: ButtonStyles.remoteConnectionOpacity(pressed)
    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: button.clicked()

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: height / 2
        color: ButtonStyles.remoteConnectionFill(button.isEnabled)
    }
    Text {
        anchors.centerIn: parent
        text: button.text
        font.family: Theme.fontFamily
        font.pixelSize: 16
        font.weight: Font.DemiBold
        color: ButtonStyles.remoteConnectionLabel(button.isEnabled)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

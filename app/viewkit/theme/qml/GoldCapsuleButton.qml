// The sign-in panel's gold capsules: a navy 14 px semibold label over gold. `style` picks the size
// (ButtonStyles.Account 40 px and Welcome 38 px fill the width; Verification 44 px hugs its label
// with 24 px each side). The look follows `enabled`; a disabled button stays disabled when pressed.
import QtQuick
import Tolvan.Theme

Item {
    id: button
    property string text
    property int style: ButtonStyles.Account
    readonly property bool pressed: area.pressed
    signal clicked()

    implicitWidth: ButtonStyles.goldFillsWidth(style) ? 0 : label.implicitWidth + 48
    implicitHeight: ButtonStyles.goldHeight(style)
    height: implicitHeight
    Accessible.role: Accessible.Button
    Accessible.name: text

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: height / 2
        color: Theme.brandGold
        opacity: ButtonStyles.goldFillOpacity(button.enabled, button.pressed)
    }
    Text {
        id: label
        objectName: "label"
        anchors.centerIn: parent
        text: button.text
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Theme.brandNavy
        opacity: ButtonStyles.goldLabelOpacity(button.enabled)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

// The black capsule of the provider sign-in, `height` given by the caller (38 on the welcome
// screen, 46 in the deletion sheet); the caller fills it with its glyph and text, in white.
import QtQuick
import Tolvan.Theme

Item {
    id: button
    default property alias content: holder.data
    readonly property bool pressed: area.pressed
    readonly property real labelOpacity: ButtonStyles.providerLabelOpacity(enabled)
    signal clicked()

    Accessible.role: Accessible.Button

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: height / 2
        color: Theme.ink
        opacity: ButtonStyles.providerFillOpacity(button.enabled, button.pressed)
    }
    Item {
        id: holder
        anchors.fill: parent
        opacity: button.labelOpacity
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

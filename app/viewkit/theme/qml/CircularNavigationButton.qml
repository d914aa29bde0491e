// An icon-only button: a 44 px circle of black at 6 % (11 % while pressed) around a 17 px symbol.
import QtQuick
import Tolvan.Theme

Item {
    id: button
    property string symbol
    property string label
    readonly property bool pressed: area.pressed
    signal clicked()

    width: 44; height: 44
    Accessible.role: Accessible.Button
    Accessible.name: label

    Rectangle {
        objectName: "fill"
        anchors.fill: parent
        radius: width / 2
        color: ButtonStyles.circularNavigationFill(button.pressed)
    }
    Image {
        anchors.centerIn: parent
        width: 17; height: 17
        sourceSize: Qt.size(34, 34)
        source: Theme.symbol(button.symbol)
    }
    MouseArea {
        id: area
        anchors.fill: parent
        onClicked: button.clicked()
    }
}

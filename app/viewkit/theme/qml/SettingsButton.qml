// The gear that opens a settings menu: a 17 px symbol in a 24 px hit area; `clicked` gives
// the global point below its bottom-left corner, where the menu opens.
import QtQuick
import Tolvan.Theme

Item {
    id: button
    property string label
    signal clicked(real x, real y)
    width: 24; height: 24
    Accessible.role: Accessible.ButtonMenu
    Accessible.name: label

    Image {
        anchors.centerIn: parent
        width: 17; height: 17
        sourceSize: Qt.size(34, 34)
        source: Theme.symbol("gearshape.fill")
        opacity: 0.58
    }
    MouseArea {
        anchors.fill: parent
        onClicked: {
            const corner = button.mapToGlobal(0, button.height)
            button.clicked(corner.x, corner.y)
        }
    }
}

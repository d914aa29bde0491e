// A symbol by the name the views use, `size` px square, in `colour` (the icon theme's own when
// none is given).
import QtQuick
import Tolvan.Theme

Image {
    property string name
    property color colour: "transparent"
    property int size: 14
    width: size; height: size
    sourceSize: Qt.size(size * 2, size * 2)
    fillMode: Image.PreserveAspectFit
    source: name ? Theme.symbol(name, colour) : ""
}

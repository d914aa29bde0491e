// The loading overlay attached over a view: fades in and out with `presented`.
import QtQuick
import Tolvan.Theme

BrandLoadingOverlay {
    property bool presented: false
    z: 1
    isOpaque: false
    accessibilityLabel: "Loading"
    opacity: presented ? 1 : 0
    visible: opacity > 0
    Behavior on opacity { NumberAnimation { duration: Overlays.fadeMilliseconds(); easing.type: Easing.OutQuad } }
}

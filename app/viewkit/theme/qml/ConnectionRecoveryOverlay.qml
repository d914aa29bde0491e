// Covers the viewer while a session is re-established: the translucent loading layer, which
// announces the status, and at the bottom the status text above "Cancel connection".
// `cancelRequested` asks the session to disconnect; the overlay goes when the window stops
// showing it.
import QtQuick
import Tolvan.Theme

BrandLoadingOverlay {
    id: overlay
    property string statusMessage
    signal cancelRequested()

    isOpaque: false
    accessibilityLabel: statusMessage

    Item {
        id: column
        objectName: "recoveryColumn"
        readonly property int sidePadding: Overlays.recoverySidePadding(overlay.width)
        anchors.bottom: parent.bottom
        anchors.bottomMargin: 24
        anchors.horizontalCenter: parent.horizontalCenter
        width: Overlays.recoveryColumnWidth(overlay.width)
        height: stack.implicitHeight

        Column {
            id: stack
            anchors.fill: parent
            anchors.leftMargin: column.sidePadding
            anchors.rightMargin: column.sidePadding
            spacing: 12

            Text {
                objectName: "statusText"
                width: parent.width
                text: overlay.statusMessage
                wrapMode: Text.WordWrap
                horizontalAlignment: Text.AlignHCenter
                font.family: Theme.fontFamily
                font.pixelSize: 11
                color: Theme.ink
            }
            RemoteConnectionButton {
                objectName: "cancelConnection"
                width: parent.width
                text: "Cancel connection"
                isEnabled: true
                onClicked: overlay.cancelRequested()
            }
        }
    }
}

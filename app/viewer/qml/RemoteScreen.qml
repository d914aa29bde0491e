// The remote screen: the received picture, aspect-fit on black and taking the input over it,
// and the recovery overlay over it while the session connects or reconnects. The window gives
// the surface its session; `cancelRequested` asks to end the connection.
import QtQuick
import Tolvan.Theme
import Tolvan.Viewer

Item {
    id: screen
    readonly property alias surface: surface
    // False where the window lays the recovery overlay over more than the picture.
    property bool showsRecovery: true
    signal cancelRequested()

    VideoSurface {
        id: surface
        objectName: "videoSurface"
        anchors.fill: parent
        focus: true
    }
    ConnectionRecoveryOverlay {
        objectName: "recoveryOverlay"
        anchors.fill: parent
        visible: screen.showsRecovery && surface.recovering
        statusMessage: surface.statusMessage
        onCancelRequested: screen.cancelRequested()
    }
}

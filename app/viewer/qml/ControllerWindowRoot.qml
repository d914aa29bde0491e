// The controller window's content: the sign-in panel while nobody is signed in; once signed in
// the loading layer until the controller is prepared, then the host picker or the remote
// session; the recovery overlay over the signed-in content while a session connects or
// reconnects. `window` is the window's VimbrelWindow and `picker` its HostPickerPresenter;
// without them a signed-in user sees the loading layer and the window's account menu.
import QtQuick
import "qrc:/accountviews/qml"

Rectangle {
    id: root
    required property QtObject content
    property QtObject window: null
    property QtObject picker: null
    readonly property string screen: window ? window.screen : (content.signedIn ? "pending" : "signIn")
    objectName: "controllerRoot"
    color: "white"

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: root.screen === "signIn" && root.content.login !== null
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.screen === "pending" || (root.screen === "signIn" && root.content.login === null)
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.screen === "loading"
        sourceComponent: BrandLoadingOverlay { objectName: "loading"; accessibilityLabel: "Loading"; isOpaque: false }
    }
    Loader {
        anchors.fill: parent
        active: root.screen === "picker"
        sourceComponent: HostPicker {
            picker: root.picker
            accountMenu: Component {
                SettingsButton {
                    objectName: "accountMenuButton"
                    label: root.content.settingsLabel
                    onClicked: (x, y) => root.content.openSettingsMenu(Qt.point(x, y))
                }
            }
        }
    }
    Loader {
        anchors.fill: parent
        active: root.screen === "session"
        sourceComponent: RemoteSession { window: root.window }
    }
    Loader {
        anchors.fill: parent
        active: root.window !== null && root.window.recovering
        sourceComponent: ConnectionRecoveryOverlay {
            objectName: "windowRecovery"
            statusMessage: root.window.recoveryMessage
            onCancelRequested: root.window.disconnect()
        }
    }
}

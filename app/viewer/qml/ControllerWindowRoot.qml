// The controller window's content: the sign-in panel while nobody is signed in; once signed in
// the loading layer until the controller is prepared, then the host picker or the remote
// session; the recovery overlay over the signed-in content while a session connects or
// reconnects (hiding the picker, letting a remote screen show through). `window` (VimbrelWindow) decides which, `picker` is the host picker's presenter.
import QtQuick
import Tolvan.Theme
import Tolvan.AccountViews
import Tolvan.Viewer

Rectangle {
    id: root
    required property RootContent content
    required property VimbrelWindow window
    required property HostPickerPresenter picker
    objectName: "controllerRoot"
    color: Theme.paper

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: root.content.showsSignInPanel
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.content.showsPendingPanel
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "accountMenuButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.window.screen === VimbrelWindow.Loading
        sourceComponent: BrandLoadingOverlay { objectName: "loading"; accessibilityLabel: "Loading"; isOpaque: false }
    }
    Loader {
        anchors.fill: parent
        active: root.window.screen === VimbrelWindow.Picker
        sourceComponent: HostPicker {
            picker: root.picker
            covered: root.window.recovering
            accountMenu: Component {
                SettingsButton {
                    objectName: "accountMenuButton"
                    label: root.content.settingsLabel
                    onClicked: (x, y) => root.content.openSettingsMenu(Qt.point(x, y))
                }
            }
        }
    }
    // The remote screen takes the keyboard as soon as it shows.
    Loader {
        anchors.fill: parent
        active: root.window.screen === VimbrelWindow.Session
        focus: active
        sourceComponent: RemoteSession { window: root.window }
    }
    Loader {
        anchors.fill: parent
        active: root.window.recovering
        sourceComponent: ConnectionRecoveryOverlay {
            objectName: "windowRecovery"
            isOpaque: root.window.recoveryHidesContent
            statusMessage: root.window.recoveryMessage
            onCancelRequested: root.window.disconnect()
        }
    }
}

// The popover's content: the panel of the signed-in state, framed to the shared panel size.
// Nobody signed in, it shows the sign-in panel (or, without its presenter, the loading layer and
// its settings menu); signed in, the signed-in panel made for its presenters (the host dashboard).
import QtQuick
import Tolvan.Theme
import Tolvan.AccountViews

Rectangle {
    id: root
    required property RootContent content
    // The signed-in panel's file, made with `presenters` as its one property.
    required property url signedInPanel
    required property QtObject signedInPresenters
    objectName: "popoverRoot"
    width: PanelLayout.width
    height: PanelLayout.height
    color: Theme.paper

    // The sign-in panel while nobody is signed in; made anew each time, so that nothing typed
    // into it outlives it.
    Loader {
        anchors.fill: parent
        active: root.content.showsSignInPanel
        sourceComponent: AccountLoginPanel { content: root.content; menuButtonName: "settingsButton" }
    }
    Loader {
        anchors.fill: parent
        active: root.content.showsPendingPanel
        sourceComponent: PendingPanel { content: root.content; menuButtonName: "settingsButton" }
    }
    Loader {
        id: signedIn
        anchors.fill: parent
        function load() {
            if (root.content.signedIn) setSource(root.signedInPanel, { presenters: root.signedInPresenters })
            else source = ""
        }
        Connections { target: root.content; function onSignedInChanged() { signedIn.load() } }
        Component.onCompleted: load()
    }
}

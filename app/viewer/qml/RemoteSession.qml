// A received remote screen in the controller window: the session toolbar on top, the picture,
// and the status bar with the session clock at the bottom. Both bars hide together; the show
// button over the picture's top-left corner brings them back. `window` is a VimbrelWindow.
import QtQuick
import QtQuick.Controls
import Tolvan.Theme
import Tolvan.Viewer

Item {
    id: session
    required property VimbrelWindow window
    objectName: "remoteSession"

    Rectangle {
        id: toolbar
        objectName: "sessionToolbar"
        visible: session.window.barsShown
        width: session.width
        height: visible ? bar.implicitHeight + 20 : 0
        color: Theme.sessionBarFill

        Row {
            id: bar
            x: 10; y: 10
            width: parent.width - 20
            spacing: 8
            readonly property real fixedWidth: hide.width + displayButton.width + missionControl.width
                                               + refresh.width + 4 * spacing
            ToolButton {
                id: hide
                objectName: "hideMenuBar"
                height: 28
                icon.source: Theme.symbol("eye.slash")
                icon.width: 16; icon.height: 16
                Accessible.name: "Hide menu bar"
                onClicked: session.window.hideMenuBar()
            }
            Button {
                id: displayButton
                objectName: "displayMenu"
                height: 28
                text: "Display"
                onClicked: displays.popup(displayButton, 0, displayButton.height)
                Menu {
                    id: displays
                    Repeater {
                        model: session.window.displays
                        MenuItem {
                            required property var modelData
                            text: modelData.name
                            onTriggered: session.window.selectDisplay(modelData.displayID)
                        }
                    }
                }
            }
            Button {
                id: missionControl
                objectName: "missionControl"
                height: 28
                text: "Mission Control"
                onClicked: session.window.missionControl()
            }
            Button {
                id: refresh
                objectName: "refresh"
                height: 28
                text: "↻ Refresh"
                Accessible.name: "Refresh"
                onClicked: session.window.refreshVideo()
            }
            Item { width: Math.max(0, bar.width - bar.fixedWidth - disconnect.width - bar.spacing); height: 1 }
            Button {
                id: disconnect
                objectName: "disconnect"
                height: 28
                text: "Disconnect"
                palette.buttonText: Theme.disconnectText
                onClicked: session.window.disconnect()
            }
        }
    }

    Item {
        id: picture
        anchors { top: toolbar.bottom; left: parent.left; right: parent.right; bottom: statusBar.top }
        clip: true

        // One remote screen per identity: a new identity rebuilds it.
        Repeater {
            model: [session.window.surfaceIdentity]
            RemoteScreen {
                width: picture.width
                height: picture.height
                showsRecovery: false
                Component.onCompleted: session.window.attachSurface(surface)
            }
        }

        Rectangle {
            objectName: "showMenuBar"
            visible: session.window.menuBarHidden
            x: 10; y: 10
            width: 16 + 2 * 8; height: width
            radius: width / 2
            color: Theme.showBarsFill
            Accessible.role: Accessible.Button
            Accessible.name: "Show menu bar"
            Image {
                anchors.centerIn: parent
                width: 16; height: 16
                sourceSize: Qt.size(32, 32)
                source: Theme.symbol("eye")
            }
            MouseArea { anchors.fill: parent; onClicked: session.window.showMenuBar() }
        }
    }

    Rectangle {
        id: statusBar
        objectName: "statusBar"
        visible: session.window.barsShown
        anchors.bottom: parent.bottom
        width: session.width
        height: visible ? status.implicitHeight + 24 : 0
        color: Theme.sessionBarFill

        Text {
            id: status
            objectName: "statusText"
            anchors { left: parent.left; leftMargin: 12; verticalCenter: parent.verticalCenter }
            width: parent.width - 24 - (clock.visible ? clock.width + 12 : 0)
            elide: Text.ElideRight
            text: session.window.statusText
            font.family: Theme.fontFamily
            font.pixelSize: 12
            color: Theme.sessionBarText
        }
        Text {
            id: clock
            objectName: "sessionClock"
            visible: session.window.showsClock
            anchors { right: parent.right; rightMargin: 12; verticalCenter: parent.verticalCenter }
            text: session.window.clockText
            font.family: "monospace"
            font.pixelSize: 12
            color: Theme.sessionBarText
        }
    }
}

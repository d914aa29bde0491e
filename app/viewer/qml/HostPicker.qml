// The controller window's home: the header with the window's account menu, then on the dark
// ground the count line, the radar, the list of Macs and the connect button (or "Check again"
// while the selected Mac is busy). The loading layer covers everything below the header until
// the session knows which Macs are online. `picker` decides every text, look and state.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvan.Theme
import Tolvan.Viewer

Rectangle {
    id: root
    required property HostPickerPresenter picker
    // The caller's account menu, placed at the trailing end of the header.
    property Component accountMenu
    // Another layer (the recovery overlay) lies over the picker: its radar stands still under it,
    // so that only what the person looks at moves.
    property bool covered: false

    objectName: "hostPicker"
    color: Theme.paper

    // The gold capsule under the list: a navy label, full width, 56 high.
    component ActionCapsule: Rectangle {
        id: capsule
        property string text
        property bool actionEnabled: true
        signal clicked()
        width: parent.width - 32; height: 56; radius: 28
        color: Theme.brandGold
        Text {
            anchors.centerIn: parent
            width: parent.width - 32
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            text: capsule.text
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
            color: Theme.brandNavy
        }
        MouseArea {
            anchors.fill: parent
            enabled: capsule.actionEnabled
            onClicked: capsule.clicked()
        }
    }
    // The availability refresh runs while the picker is on screen: shown in a shown window.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    onOnScreenChanged: picker.setShown(onScreen)
    Component.onCompleted: picker.setShown(onScreen)
    Component.onDestruction: picker.setShown(false)

    Item {
        id: header
        width: root.width
        height: 24 + 46 + 12
        Image {
            id: logo
            x: 40; y: 24
            width: 46; height: 46
            source: Theme.productLogo
            sourceSize: Qt.size(92, 92)
            Accessible.ignored: true
        }
        Text {
            anchors { left: logo.right; leftMargin: 12; verticalCenter: logo.verticalCenter }
            text: "Tolvan Remote"
            font.family: Theme.fontFamily
            font.pixelSize: 13
            font.bold: true
            color: Theme.brandNavy
        }
        Loader {
            anchors { right: parent.right; rightMargin: 40; verticalCenter: logo.verticalCenter }
            sourceComponent: root.accountMenu
        }
    }

    Rectangle {
        id: home
        objectName: "radarHome"
        anchors { top: header.bottom; left: parent.left; right: parent.right; bottom: parent.bottom }
        color: Theme.pickerGround

        Column {
            id: column
            width: Math.min(520, home.width)
            height: home.height
            anchors.horizontalCenter: parent.horizontalCenter

            Text {
                id: countLine
                objectName: "countLine"
                leftPadding: 22; rightPadding: 22; topPadding: 6
                text: root.picker.countLine
                font.family: Theme.fontFamily
                font.pixelSize: 12
                color: Theme.pickerSoftText
            }

            Item {
                id: radarPanel
                // The radar is 300 high where the window has room; in a shorter window (its first
                // height is the panel's) it gives way, so that one Mac row and the connect button
                // always show.
                readonly property real spare: column.height - countLine.height - list.minimumHeight - actions.height
                width: column.width; height: Math.max(0, Math.min(300 + 14, spare))
                visible: height > 14
                Accessible.ignored: true
                Rectangle {
                    id: radarFrame
                    x: 20; y: 14
                    width: radarPanel.width - 40; height: radarPanel.height - 14
                    radius: 22
                    clip: true
                    color: "transparent"
                    border.color: Theme.radarBorder
                    Canvas {
                        id: radar
                        objectName: "radar"
                        anchors.centerIn: parent
                        width: Math.min(420, parent.width); height: parent.height
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            const glow = ctx.createRadialGradient(width / 2, height / 2, 0, width / 2, height / 2, 170)
                            glow.addColorStop(0, Theme.radarGlow)
                            glow.addColorStop(1, "transparent")
                            ctx.fillStyle = glow
                            ctx.fillRect(0, 0, width, height)
                            const frame = root.picker.radar(width, height)
                            ctx.strokeStyle = Theme.radarRing
                            ctx.lineWidth = 1
                            for (const r of frame.rings) {
                                ctx.beginPath()
                                ctx.arc(frame.centre.x, frame.centre.y, r, 0, 2 * Math.PI)
                                ctx.stroke()
                            }
                            ctx.fillStyle = Theme.radarSweep
                            ctx.beginPath()
                            ctx.moveTo(frame.centre.x, frame.centre.y)
                            ctx.arc(frame.centre.x, frame.centre.y, frame.rings[2], frame.sweepFrom, frame.sweepTo, false)
                            ctx.closePath()
                            ctx.fill()
                            for (const dot of frame.dots) {
                                ctx.fillStyle = dot.colour
                                ctx.beginPath()
                                ctx.ellipse(dot.x, dot.y, dot.size, dot.size)
                                ctx.fill()
                            }
                        }
                        // The sweep steps on the views' clock, in the same frame as the other animations.
                        AnimationTick { running: radar.visible && !root.covered; onTriggered: radar.requestPaint() }
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 60; height: 60; radius: 30
                        color: Theme.brandGold
                        Symbol { anchors.centerIn: parent; name: "desktopcomputer"; size: 30; colour: Theme.brandNavy }
                    }
                }
            }

            ListView {
                id: list
                objectName: "hostList"
                // Room for one row below the top margin.
                readonly property real minimumHeight: 14 + 68
                width: column.width
                height: column.height - y - actions.height
                clip: true
                topMargin: 14
                spacing: 8
                model: root.picker.rows
                ScrollBar.vertical: ScrollBar {}
                delegate: Rectangle {
                    id: row
                    required property string id
                    required property string name
                    required property bool online
                    required property bool selected
                    required property string status
                    required property string accessibilityLabel
                    required property string accessibilityValue
                    required property color fill
                    required property real borderWidth
                    required property color nameColour
                    required property color dotColour
                    required property bool showsMark
                    required property string markSymbol
                    required property color markColour
                    objectName: "hostRow:" + name
                    x: 16
                    width: list.width - 32
                    height: 68
                    radius: 16
                    color: fill
                    border.width: borderWidth
                    border.color: Theme.brandGold
                    enabled: online
                    Accessible.role: Accessible.Button
                    Accessible.name: accessibilityLabel
                    Accessible.description: accessibilityValue

                    Row {
                        x: 14
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 12
                        Rectangle {
                            width: 40; height: 40; radius: 12
                            color: Theme.pickerTile
                            Symbol {
                                anchors.centerIn: parent
                                name: "desktopcomputer"
                                size: 22
                                colour: Theme.onAccent
                                opacity: 0.9
                            }
                        }
                        Column {
                            anchors.verticalCenter: parent.verticalCenter
                            spacing: 3
                            Text {
                                text: row.name
                                font.family: Theme.fontFamily
                                font.pixelSize: 13
                                font.bold: true
                                elide: Text.ElideRight
                                color: row.nameColour
                            }
                            Row {
                                spacing: 6
                                Rectangle {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 7; height: 7; radius: 3.5
                                    color: row.dotColour
                                }
                                Text {
                                    objectName: "status"
                                    text: row.status
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 11
                                    color: Theme.pickerSoftText
                                }
                            }
                        }
                    }
                    Item {
                        visible: row.showsMark
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 22; height: 22
                        Symbol { anchors.fill: parent; name: row.markSymbol; size: 22; colour: row.markColour }
                    }
                    MouseArea {
                        anchors.fill: parent
                        onClicked: root.picker.tapRow(row.id)
                    }
                }
            }

            Column {
                id: actions
                width: column.width
                leftPadding: 16; rightPadding: 16; bottomPadding: 16
                spacing: 8
                Text {
                    objectName: "remoteConnectionError"
                    visible: root.picker.showsError
                    width: parent.width - 32
                    text: root.picker.errorLine
                    wrapMode: Text.WordWrap
                    horizontalAlignment: Text.AlignHCenter
                    font.family: Theme.fontFamily
                    font.pixelSize: 11
                    color: Theme.brandRed
                }
                ActionCapsule {
                    objectName: "recheckBusyMac"
                    visible: root.picker.showsCheckAgain
                    text: "Check again"
                    onClicked: root.picker.checkAgain()
                }
                ActionCapsule {
                    objectName: "connectButton"
                    visible: root.picker.showsConnect
                    opacity: root.picker.connectOpacity
                    text: root.picker.connectTitle
                    actionEnabled: root.picker.connectEnabled
                    onClicked: root.picker.connectToSelected()
                }
            }
        }

        BrandLoadingOverlay {
            objectName: "loadingOverlay"
            anchors.fill: parent
            visible: root.picker.scanning
        }
    }
}

// The controller window's home: the header with the window's account menu, then on the dark
// ground the count line, the radar, the list of Macs and the connect button (or "Check again"
// while the selected Mac is busy). The loading layer covers everything below the header until
// the session knows which Macs are online. `picker` is a HostPickerPresenter.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    id: root
    required property QtObject picker
    // The caller's account menu, placed at the trailing end of the header.
    property Component accountMenu
    readonly property color ground: Qt.rgba(5 / 255, 8 / 255, 15 / 255, 1)
    readonly property color onlineGreen: Qt.rgba(47 / 255, 182 / 255, 124 / 255, 1)

    objectName: "hostPicker"
    color: "white"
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
        color: root.ground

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
                color: Qt.rgba(1, 1, 1, 0.6)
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
                    border.color: Qt.rgba(Theme.brandGold.r, Theme.brandGold.g, Theme.brandGold.b, 0.2)
                    Canvas {
                        id: radar
                        objectName: "radar"
                        anchors.centerIn: parent
                        width: Math.min(420, parent.width); height: parent.height
                        onPaint: {
                            const ctx = getContext("2d")
                            ctx.reset()
                            const gold = Theme.brandGold
                            const glow = ctx.createRadialGradient(width / 2, height / 2, 0, width / 2, height / 2, 170)
                            glow.addColorStop(0, Qt.rgba(gold.r, gold.g, gold.b, 0.14))
                            glow.addColorStop(1, "transparent")
                            ctx.fillStyle = glow
                            ctx.fillRect(0, 0, width, height)
                            const frame = root.picker.radar(width, height)
                            ctx.strokeStyle = Qt.rgba(gold.r, gold.g, gold.b, 0.18)
                            ctx.lineWidth = 1
                            for (const r of frame.rings) {
                                ctx.beginPath()
                                ctx.arc(frame.centre.x, frame.centre.y, r, 0, 2 * Math.PI)
                                ctx.stroke()
                            }
                            ctx.fillStyle = Qt.rgba(gold.r, gold.g, gold.b, 0.24)
                            ctx.beginPath()
                            ctx.moveTo(frame.centre.x, frame.centre.y)
                            ctx.arc(frame.centre.x, frame.centre.y, frame.rings[2], frame.sweepFrom, frame.sweepTo, false)
                            ctx.closePath()
                            ctx.fill()
                            for (const dot of frame.dots) {
                                const c = dot.selected ? gold : Qt.rgba(1, 1, 1, 1)
                                ctx.fillStyle = Qt.rgba(c.r, c.g, c.b, dot.opacity)
                                ctx.beginPath()
                                ctx.ellipse(dot.x, dot.y, dot.size, dot.size)
                                ctx.fill()
                            }
                        }
                        Timer { interval: 33; running: true; repeat: true; onTriggered: radar.requestPaint() }
                    }
                    Rectangle {
                        anchors.centerIn: parent
                        width: 60; height: 60; radius: 30
                        color: Theme.brandGold
                        Image {
                            anchors.centerIn: parent
                            width: 30; height: 26
                            source: Theme.symbol("desktopcomputer")
                            sourceSize: Qt.size(60, 52)
                        }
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
                    objectName: "hostRow:" + name
                    x: 16
                    width: list.width - 32
                    height: 68
                    radius: 16
                    color: selected ? Qt.rgba(Theme.brandGold.r, Theme.brandGold.g, Theme.brandGold.b, 0.14)
                                    : Qt.rgba(1, 1, 1, 0.06)
                    border.width: selected ? 1.5 : 0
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
                            color: Qt.rgba(1, 1, 1, 0.08)
                            Image {
                                anchors.centerIn: parent
                                width: 22; height: 18
                                opacity: 0.9
                                source: Theme.symbol("desktopcomputer")
                                sourceSize: Qt.size(44, 36)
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
                                color: Qt.rgba(1, 1, 1, row.online ? 1 : 0.5)
                            }
                            Row {
                                spacing: 6
                                Rectangle {
                                    anchors.verticalCenter: parent.verticalCenter
                                    width: 7; height: 7; radius: 3.5
                                    color: row.online ? root.onlineGreen : Qt.rgba(1, 1, 1, 0.3)
                                }
                                Text {
                                    objectName: "status"
                                    text: row.status
                                    font.family: Theme.fontFamily
                                    font.pixelSize: 11
                                    color: Qt.rgba(1, 1, 1, 0.6)
                                }
                            }
                        }
                    }
                    Item {
                        visible: row.online
                        anchors.right: parent.right
                        anchors.rightMargin: 14
                        anchors.verticalCenter: parent.verticalCenter
                        width: 22; height: 22
                        Image {
                            anchors.fill: parent
                            visible: row.selected
                            source: Theme.symbol("checkmark.circle.fill")
                            sourceSize: Qt.size(44, 44)
                        }
                        Rectangle {
                            anchors.fill: parent
                            visible: !row.selected
                            radius: 11
                            color: "transparent"
                            border.width: 1.5
                            border.color: Qt.rgba(1, 1, 1, 0.3)
                        }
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
                Rectangle {
                    objectName: root.picker.showsCheckAgain ? "recheckBusyMac" : "connectButton"
                    width: parent.width - 32; height: 56; radius: 28
                    color: Theme.brandGold
                    opacity: root.picker.showsCheckAgain || root.picker.connectEnabled ? 1 : 0.35
                    Text {
                        anchors.centerIn: parent
                        width: parent.width - 32
                        horizontalAlignment: Text.AlignHCenter
                        elide: Text.ElideRight
                        text: root.picker.showsCheckAgain ? "Check again" : root.picker.connectTitle
                        font.family: Theme.fontFamily
                        font.pixelSize: 13
                        font.bold: true
                        color: Theme.brandNavy
                    }
                    MouseArea {
                        anchors.fill: parent
                        enabled: root.picker.showsCheckAgain || root.picker.connectEnabled
                        onClicked: root.picker.showsCheckAgain ? root.picker.checkAgain()
                                                               : root.picker.connectToSelected()
                    }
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

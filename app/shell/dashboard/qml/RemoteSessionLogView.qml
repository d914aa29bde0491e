// The host's local log of remote sessions, in place of the dashboard's main layout: the totals,
// the controller devices and the sessions. It binds `log` and draws; the close button hands back
// through `done`.
import QtQuick
import QtQuick.Controls
import Tolvan.Theme
import Tolvan.Dashboard

Rectangle {
    id: view
    required property RemoteSessionLogPresenter log
    signal done()
    objectName: "remoteSessionLog"
    color: Theme.logCanvas

    component Label: Text { font.family: Theme.fontFamily; color: Theme.logInk }
    // A symbol of our set, or the given glyph where the set has none.
    component Glyph: Item {
        property string name
        property string fallback
        property int size: 13
        property color tint: Theme.logSecondaryInk
        width: size + 2; height: size + 2
        Image {
            id: image
            anchors.fill: parent
            sourceSize: Qt.size(parent.width * 2, parent.height * 2)
            source: Theme.symbol(parent.name)
            fillMode: Image.PreserveAspectFit
        }
        Text {
            anchors.centerIn: parent
            visible: image.status !== Image.Ready
            text: parent.fallback
            font.family: Theme.fontFamily; font.pixelSize: parent.size; font.weight: Font.DemiBold
            color: parent.tint
        }
    }
    component FamilyTile: Rectangle {
        property string symbol
        property string letter
        width: 24; height: 24; radius: 6
        color: Theme.logTileFill
        Glyph { anchors.centerIn: parent; name: parent.symbol; fallback: parent.letter; size: 12 }
    }
    component SummaryTile: Rectangle {
        property string title
        property string value
        property string glyph
        property string valueName
        width: (parent.width - 8) / 2
        height: 48
        radius: 14
        color: Theme.paper
        border.color: Theme.logCardBorder
        border.width: 1
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 24; height: 24; radius: 7
                color: Theme.logAmberFill
                Label { anchors.centerIn: parent; text: glyph; font.pixelSize: 12; font.bold: true; color: Theme.logAmber }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Label {
                    width: 110
                    text: title
                    font.pixelSize: 9; font.weight: Font.Medium
                    color: Theme.logSecondaryInk
                    fontSizeMode: Text.HorizontalFit; minimumPixelSize: 7
                    elide: Text.ElideRight
                }
                Label { objectName: valueName; text: value; font.pixelSize: 15; font.bold: true }
            }
        }
    }
    component Card: Rectangle {
        id: card
        property string title
        default property alias rows: cardRows.data
        width: parent ? parent.width : 0
        height: cardColumn.height
        radius: 14
        color: Theme.paper
        border.color: Theme.logCardBorder
        border.width: 1
        clip: true
        Column {
            id: cardColumn
            width: parent.width
            Item {
                width: parent.width; height: 32
                Label { x: 12; anchors.verticalCenter: parent.verticalCenter; text: card.title; font.pixelSize: 11; font.bold: true }
            }
            Rectangle { width: parent.width; height: 1; color: Theme.logRowDivider }
            Column { id: cardRows; width: parent.width }
        }
    }
    // One row of a card, over the presenter's row roles.
    component LogRow: Item {
        id: logRow
        required property string symbol
        required property string tileLetter
        required property string name
        required property string detail
        required property bool showsTrailing
        required property string trailingText
        required property color trailingColour
        required property bool trailingBold
        required property string duration
        width: parent ? parent.width : 0
        height: 40
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width; height: 1
            color: Theme.logRowDivider
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 10
            spacing: 8
            FamilyTile { anchors.verticalCenter: parent.verticalCenter; symbol: logRow.symbol; letter: logRow.tileLetter }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Label { text: logRow.name; font.pixelSize: 12; font.weight: Font.DemiBold; elide: Text.ElideRight; width: 160 }
                Label { text: logRow.detail; font.pixelSize: 10; color: Theme.logMutedInk }
            }
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right; anchors.rightMargin: 10
            spacing: 8
            Label {
                objectName: "rowTrailing"
                anchors.verticalCenter: parent.verticalCenter
                visible: logRow.showsTrailing
                text: logRow.trailingText
                font.pixelSize: 10; font.weight: logRow.trailingBold ? Font.DemiBold : Font.Normal
                color: logRow.trailingColour
            }
            Label {
                objectName: "rowDuration"
                anchors.verticalCenter: parent.verticalCenter
                width: Math.max(34, implicitWidth)
                horizontalAlignment: Text.AlignRight
                text: logRow.duration
                font.pixelSize: 12; font.bold: true
            }
        }
    }

    Column {
        anchors.fill: parent
        // Header.
        Item {
            width: parent.width
            height: 64
            Column {
                x: 16; y: 14
                spacing: 2
                Label { text: "Remote Log"; font.pixelSize: 17; font.bold: true; font.letterSpacing: -0.25 }
                Label { text: "Stored only on this Mac"; font.pixelSize: 11; font.letterSpacing: -0.1; color: Theme.logSecondaryInk }
            }
            Rectangle {
                objectName: "closeRemoteLog"
                anchors.right: parent.right; anchors.rightMargin: 16
                y: 15
                width: 20; height: 20; radius: 10
                color: Theme.logClose
                Accessible.role: Accessible.Button
                Accessible.name: "Close Remote Log"
                Label { anchors.centerIn: parent; text: "✕"; font.pixelSize: 9; font.bold: true; color: Theme.onAccent }
                MouseArea { anchors.fill: parent; onClicked: view.done() }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Theme.divider }

        Flickable {
            width: parent.width
            height: parent.height - 65
            contentWidth: width
            contentHeight: content.height
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar { policy: view.log.showsCards ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
            Column {
                id: content
                x: 12; y: 12
                width: parent.width - 24
                spacing: 10
                Row {
                    width: parent.width
                    spacing: 8
                    SummaryTile { title: "Total Remote Time"; glyph: "◷"; valueName: "totalRemoteTime"; value: view.log.totalText }
                    SummaryTile { title: "Connections"; glyph: "∞"; valueName: "connectionCount"; value: view.log.connectionsText }
                }
                Column {
                    objectName: "emptyLog"
                    visible: view.log.empty
                    width: parent.width
                    topPadding: 60
                    spacing: 10
                    Label { anchors.horizontalCenter: parent.horizontalCenter; text: "↺"; font.pixelSize: 34; font.weight: Font.Medium; color: Theme.logAmber }
                    Label { anchors.horizontalCenter: parent.horizontalCenter; text: "No remote sessions yet"; font.pixelSize: 15; font.weight: Font.DemiBold }
                    Label {
                        width: parent.width - 40
                        anchors.horizontalCenter: parent.horizontalCenter
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Time starts after a controller receives this Mac’s screen."
                        font.pixelSize: 12
                        color: Theme.logSecondaryInk
                    }
                }
                Card {
                    objectName: "devicesCard"
                    visible: view.log.showsCards
                    title: "Devices"
                    Repeater {
                        model: view.log.devices
                        LogRow {}
                    }
                }
                Card {
                    objectName: "sessionsCard"
                    visible: view.log.showsCards
                    title: "Sessions"
                    Repeater {
                        model: view.log.sessions
                        LogRow {}
                    }
                }
                Item { width: 1; height: 2 }
            }
        }
    }
}

// The host's local log of remote sessions, in place of the dashboard's main layout: the totals,
// the controller devices and the sessions. It binds `log` (RemoteSessionLogPresenter) and draws;
// the close button hands back through `done`.
import QtQuick
import QtQuick.Controls
import Tolvan.Views

Rectangle {
    id: view
    property QtObject log: null
    signal done()
    objectName: "remoteSessionLog"

    readonly property color canvas: Qt.rgba(0.973, 0.98, 0.988, 1)
    readonly property color ink: Qt.rgba(0.059, 0.114, 0.224, 1)
    readonly property color secondaryInk: Qt.rgba(0.443, 0.502, 0.588, 1)
    readonly property color mutedInk: Qt.rgba(0.58, 0.655, 0.773, 1)
    readonly property color border: Qt.rgba(0.886, 0.91, 0.941, 1)
    readonly property color rowFill: Qt.rgba(0.945, 0.961, 0.98, 1)
    readonly property color amber: Qt.rgba(0.851, 0.467, 0.024, 1)
    readonly property color amberFill: Qt.rgba(0.996, 0.953, 0.78, 1)
    readonly property color closeColour: Qt.rgba(0.937, 0.267, 0.267, 1)
    color: canvas

    component Label: Text { font.family: Theme.fontFamily; color: view.ink }
    // A symbol of our set, or the given glyph where the set has none.
    component Glyph: Item {
        property string name
        property string fallback
        property int size: 13
        property color tint: view.secondaryInk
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
        property string label
        width: 24; height: 24; radius: 6
        color: Qt.rgba(view.rowFill.r, view.rowFill.g, view.rowFill.b, 0.9)
        Glyph { anchors.centerIn: parent; name: parent.symbol; fallback: parent.label.charAt(0); size: 12 }
    }
    component SummaryTile: Rectangle {
        property string title
        property string value
        property string glyph
        property string valueName
        width: (parent.width - 8) / 2
        height: 48
        radius: 14
        color: "white"
        border.color: Qt.rgba(view.border.r, view.border.g, view.border.b, 0.8)
        border.width: 1
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 8
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 24; height: 24; radius: 7
                color: view.amberFill
                Label { anchors.centerIn: parent; text: glyph; font.pixelSize: 12; font.bold: true; color: view.amber }
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Label {
                    width: 110
                    text: title
                    font.pixelSize: 9; font.weight: Font.Medium
                    color: view.secondaryInk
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
        color: "white"
        border.color: Qt.rgba(view.border.r, view.border.g, view.border.b, 0.8)
        border.width: 1
        clip: true
        Column {
            id: cardColumn
            width: parent.width
            Item {
                width: parent.width; height: 32
                Label { x: 12; anchors.verticalCenter: parent.verticalCenter; text: card.title; font.pixelSize: 11; font.bold: true }
            }
            Rectangle { width: parent.width; height: 1; color: Qt.rgba(view.border.r, view.border.g, view.border.b, 0.45) }
            Column { id: cardRows; width: parent.width }
        }
    }
    component LogRow: Item {
        id: logRow
        property string symbol
        property string label
        property string name
        property string detail
        property string trailing
        property bool live: false
        property string duration
        width: parent ? parent.width : 0
        height: 40
        Rectangle {
            anchors.bottom: parent.bottom
            width: parent.width; height: 1
            color: Qt.rgba(view.border.r, view.border.g, view.border.b, 0.45)
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            x: 10
            spacing: 8
            FamilyTile { anchors.verticalCenter: parent.verticalCenter; symbol: logRow.symbol; label: logRow.label }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2
                Label { text: logRow.name; font.pixelSize: 12; font.weight: Font.DemiBold; elide: Text.ElideRight; width: 160 }
                Label { text: logRow.detail; font.pixelSize: 10; color: view.mutedInk }
            }
        }
        Row {
            anchors.verticalCenter: parent.verticalCenter
            anchors.right: parent.right; anchors.rightMargin: 10
            spacing: 8
            Label {
                objectName: "rowTrailing"
                anchors.verticalCenter: parent.verticalCenter
                visible: logRow.trailing !== "" || logRow.live
                text: logRow.live ? "Live" : logRow.trailing
                font.pixelSize: 10; font.weight: logRow.live ? Font.DemiBold : Font.Normal
                color: logRow.live ? "green" : view.mutedInk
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
                Label { text: "Stored only on this Mac"; font.pixelSize: 11; font.letterSpacing: -0.1; color: view.secondaryInk }
            }
            Rectangle {
                objectName: "closeRemoteLog"
                anchors.right: parent.right; anchors.rightMargin: 16
                y: 15
                width: 20; height: 20; radius: 10
                color: view.closeColour
                Accessible.role: Accessible.Button
                Accessible.name: "Close Remote Log"
                Label { anchors.centerIn: parent; text: "✕"; font.pixelSize: 9; font.bold: true; color: "white" }
                MouseArea { anchors.fill: parent; onClicked: view.done() }
            }
        }
        Rectangle { width: parent.width; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }

        Flickable {
            width: parent.width
            height: parent.height - 65
            contentWidth: width
            contentHeight: content.height
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            ScrollBar.vertical: ScrollBar { policy: view.log && !view.log.empty ? ScrollBar.AsNeeded : ScrollBar.AlwaysOff }
            Column {
                id: content
                x: 12; y: 12
                width: parent.width - 24
                spacing: 10
                Row {
                    width: parent.width
                    spacing: 8
                    SummaryTile { title: "Total Remote Time"; glyph: "◷"; valueName: "totalRemoteTime"; value: view.log ? view.log.totalText : "" }
                    SummaryTile { title: "Connections"; glyph: "∞"; valueName: "connectionCount"; value: view.log ? view.log.connectionsText : "" }
                }
                Column {
                    objectName: "emptyLog"
                    visible: view.log !== null && view.log.empty
                    width: parent.width
                    topPadding: 60
                    spacing: 10
                    Label { anchors.horizontalCenter: parent.horizontalCenter; text: "↺"; font.pixelSize: 34; font.weight: Font.Medium; color: view.amber }
                    Label { anchors.horizontalCenter: parent.horizontalCenter; text: "No remote sessions yet"; font.pixelSize: 15; font.weight: Font.DemiBold }
                    Label {
                        width: parent.width - 40
                        anchors.horizontalCenter: parent.horizontalCenter
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.Wrap
                        text: "Time starts after a controller receives this Mac’s screen."
                        font.pixelSize: 12
                        color: view.secondaryInk
                    }
                }
                Card {
                    objectName: "devicesCard"
                    visible: view.log !== null && !view.log.empty
                    title: "Devices"
                    Repeater {
                        model: view.log ? view.log.devices : []
                        LogRow {
                            required property var modelData
                            symbol: modelData.symbol; label: modelData.label
                            name: modelData.name; detail: modelData.label
                            trailing: modelData.count; duration: modelData.duration
                        }
                    }
                }
                Card {
                    objectName: "sessionsCard"
                    visible: view.log !== null && !view.log.empty
                    title: "Sessions"
                    Repeater {
                        model: view.log ? view.log.sessions : []
                        LogRow {
                            required property var modelData
                            symbol: modelData.symbol; label: modelData.label
                            name: modelData.name; detail: modelData.started
                            live: modelData.live; duration: modelData.duration
                        }
                    }
                }
                Item { width: 1; height: 2 }
            }
        }
    }
}

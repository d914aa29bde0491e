// The host dashboard of a signed-in user: header, problem banner, session area, host status
// card and the Macs section. It binds the section presenters of `presenters` and draws; every
// rule lives in them.
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvan.Theme
import Tolvan.Dashboard

Rectangle {
    id: panel
    required property DashboardPresenters presenters
    readonly property HostDashboard dashboard: presenters.dashboard
    readonly property DashboardHeader header: presenters.header
    readonly property PermissionOnboarding onboarding: presenters.onboarding
    readonly property MacsSection macs: presenters.macs
    readonly property DashboardShell shell: presenters.shell
    readonly property RemoteSessionLogPresenter remoteLog: presenters.remoteLog
    objectName: "hostDashboard"
    color: Theme.paper

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Theme.divider }
    component Label: Text { font.family: Theme.fontFamily; font.pixelSize: 12 }
    // A Mac's row: its open button (name and online dot), then a chevron or its pairing's control.
    component MacRow: Rectangle {
        id: macRow
        required property string id
        required property string name
        required property bool online
        required property color dotColour
        required property string dotLabel
        required property bool openEnabled
        required property string accessibleName
        required property bool showsChevron
        required property bool showsAccept
        required property bool showsRemove
        required property bool showsWaiting
        width: parent ? parent.width : 0
        height: 44
        color: Theme.dashboardRowFill
        Divider { anchors.bottom: parent.bottom }
        Item {
            objectName: "macRow"
            property string macName: macRow.name
            anchors.left: parent.left; anchors.leftMargin: 14
            anchors.right: control.left; anchors.rightMargin: 8
            height: parent.height
            enabled: macRow.openEnabled
            Accessible.role: Accessible.Button
            Accessible.name: macRow.accessibleName
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "desktopcomputer"; size: 19; colour: Theme.dashboardIcon }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: macRow.name
                    font.pixelSize: 13; font.bold: true
                    color: Theme.strongText
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Rectangle {
                id: dot
                objectName: "macDot"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 7; height: 7; radius: 3.5
                color: macRow.dotColour
                Accessible.name: macRow.dotLabel
            }
            MouseArea { anchors.fill: parent; onClicked: panel.macs.openRemote(macRow.id) }
            // The dot's tool tip, over a target larger than the dot; clicks go to the row.
            MouseArea {
                objectName: "macDotHover"
                anchors.centerIn: dot
                width: 22; height: 22
                hoverEnabled: true
                acceptedButtons: Qt.NoButton
                ToolTip.visible: containsMouse
                ToolTip.text: macRow.dotLabel
            }
        }
        Item {
            id: control
            anchors.right: parent.right; anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(chevronText.visible ? chevronText.width : 0,
                            waitingText.visible ? waitingText.implicitWidth : 0,
                            acceptButton.visible ? acceptButton.width : 0,
                            removeButton.visible ? removeButton.width : 0)
            height: 20
            Symbol {
                id: chevronText
                visible: macRow.showsChevron
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                name: "chevron.right"
                size: 10
                colour: Theme.dashboardNeutral
            }
            Label {
                id: waitingText
                objectName: "waitingPair"
                visible: macRow.showsWaiting
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                text: "Waiting"
                font.pixelSize: 11
                color: Theme.dashboardNeutral
            }
            PanelActionButton {
                id: acceptButton
                objectName: "acceptPair"
                visible: macRow.showsAccept
                anchors.right: parent.right
                text: "Accept Pair"
                onClicked: panel.macs.updatePair(macRow.id, false)
            }
            PanelActionButton {
                id: removeButton
                objectName: "removePair"
                visible: macRow.showsRemove
                anchors.right: parent.right
                isDestructive: true
                text: "Remove"
                onClicked: panel.macs.updatePair(macRow.id, true)
            }
        }
    }

    // The panel's height follows the content, up to the screen's available height; above that
    // the content scrolls.
    // While the remote log shows, nothing is measured: the panel keeps the main layout's height.
    readonly property real contentHeight: column.height
    function measure() { if (!shell.showsRemoteLog) dashboard.measured(contentHeight, Screen.desktopAvailableHeight) }
    onContentHeightChanged: measure()
    Component.onCompleted: {
        measure()
        shell.setShown(onScreen)
    }

    // The refreshes run while the dashboard is on screen.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    onOnScreenChanged: shell.setShown(onScreen)
    Component.onDestruction: shell.setShown(false)

    Loader {
        objectName: "remoteLogSlot"
        anchors.fill: parent
        active: panel.shell.showsRemoteLog
        z: 1
        sourceComponent: RemoteSessionLogView {
            log: panel.remoteLog
            onDone: panel.shell.closeRemoteLog()
        }
    }

    // While a pairing update runs, the loading layer covers the whole dashboard.
    BrandLoadingOverlay {
        objectName: "pairingOverlay"
        anchors.fill: parent
        z: 2
        visible: panel.shell.loadingShown
        isOpaque: false
        accessibilityLabel: "Loading"
    }

    // "Remove this Mac from the previous account?"
    Popup {
        id: transferConfirmation
        objectName: "transferConfirmation"
        parent: Overlay.overlay
        x: 14
        y: 80
        width: panel.width - 28
        modal: true
        closePolicy: Popup.CloseOnEscape
        onClosed: panel.dashboard.dismissTransferConfirmation()
        // Opened and closed by the presenter's flag (a binding would not survive Escape).
        Connections {
            target: panel.dashboard
            function onChanged() {
                if (panel.dashboard.showsTransferConfirmation) transferConfirmation.open()
                else transferConfirmation.close()
            }
        }
        background: Rectangle { radius: 10; color: Theme.paper; border.color: Theme.dialogBorder }
        contentItem: Column {
            spacing: 10
            Label {
                width: transferConfirmation.availableWidth
                wrapMode: Text.Wrap
                text: "Remove this Mac from the previous account?"
                font.pixelSize: 13; font.bold: true
            }
            Label {
                width: transferConfirmation.availableWidth
                wrapMode: Text.Wrap
                text: "This Mac can belong to one account at a time. Removing its previous link ends existing remote sessions and pairings. Until you remove it, this account cannot use this Mac."
                font.pixelSize: 11
                color: Theme.dashboardNeutral
            }
            Row {
                anchors.right: parent.right
                spacing: 8
                PanelActionButton {
                    objectName: "confirmRemovePreviousLink"
                    isDestructive: true
                    text: "Remove Previous Link"
                    onClicked: panel.dashboard.confirmRemovePreviousLink()
                }
                PanelActionButton {
                    objectName: "cancelRemovePreviousLink"
                    text: "Cancel"
                    onClicked: panel.dashboard.dismissTransferConfirmation()
                }
            }
        }
    }

    Flickable {
        anchors.fill: parent
        visible: !panel.shell.showsRemoteLog
        contentWidth: width
        contentHeight: column.height
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: column
            width: parent.width

            // Header.
            Item {
                width: parent.width
                height: 62
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 14
                    spacing: 12
                    Image {
                        width: 42; height: 42
                        sourceSize: Qt.size(84, 84)
                        source: Theme.productLogo
                        fillMode: Image.PreserveAspectFit
                        Accessible.ignored: true
                    }
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "Tolvan Remote"
                        font.pixelSize: 13; font.bold: true
                        color: Theme.dashboardPrimary
                    }
                }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    anchors.rightMargin: 14
                    spacing: 12
                    Item {
                        objectName: "refreshButton"
                        width: 24; height: 24
                        enabled: panel.header.refreshEnabled
                        opacity: panel.header.refreshOpacity
                        Accessible.role: Accessible.Button
                        Accessible.name: panel.header.refreshLabel
                        Symbol { anchors.centerIn: parent; name: "arrow.clockwise"; size: 13; colour: Theme.dashboardNeutral }
                        MouseArea { anchors.fill: parent; onClicked: panel.header.refreshAllStatus() }
                    }
                    SettingsButton {
                        objectName: "dashboardSettingsButton"
                        label: panel.header.settingsLabel
                        onClicked: (x, y) => panel.header.openSettingsMenu(Qt.point(x, y))
                    }
                }
            }
            Divider {}

            // Problem banner.
            Item {
                objectName: "problemBanner"
                visible: panel.dashboard.bannerShown
                width: parent.width
                height: visible ? bannerBox.height + 16 : 0
                Rectangle {
                    id: bannerBox
                    x: 14; y: 8
                    width: parent.width - 28
                    height: bannerColumn.height + 24
                    radius: 10
                    color: Theme.bannerFill
                    border.color: Theme.bannerBorder
                    border.width: 1
                    Column {
                        id: bannerColumn
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 6
                        Item {
                            width: parent.width
                            height: 20
                            Symbol {
                                id: warning
                                anchors.verticalCenter: parent.verticalCenter
                                name: "exclamationmark.triangle.fill"
                                size: 16
                                colour: Theme.dashboardWarning
                            }
                            Label {
                                objectName: "bannerTitle"
                                anchors.left: warning.right; anchors.leftMargin: 10
                                anchors.right: bannerButton.left; anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: panel.dashboard.bannerTitle
                                font.pixelSize: 13; font.bold: true
                                color: Theme.strongText
                                elide: Text.ElideRight
                                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 10
                            }
                            PanelActionButton {
                                id: bannerButton
                                objectName: "bannerButton"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                isDestructive: true
                                text: panel.dashboard.bannerButtonTitle
                                enabled: panel.dashboard.bannerButtonEnabled
                                onClicked: panel.dashboard.pressBannerButton()
                            }
                        }
                        TextEdit {
                            objectName: "bannerMessage"
                            width: parent.width
                            readOnly: true
                            selectByMouse: true
                            wrapMode: TextEdit.Wrap
                            textFormat: TextEdit.RichText
                            text: panel.dashboard.bannerMessage
                            font.family: Theme.fontFamily; font.pixelSize: 12
                            color: Theme.dashboardNeutral
                        }
                        Label {
                            objectName: "transferError"
                            visible: panel.dashboard.showsTransferError
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: panel.dashboard.transferError
                            color: Theme.transferErrorText
                        }
                    }
                }
            }

            // Permission onboarding.
            PermissionOnboardingSection {
                width: parent.width
                onboarding: panel.onboarding
            }

            // Session area.
            Rectangle {
                objectName: "deviceCard"
                width: parent.width
                height: Math.max(103, deviceColumn.height + 24)
                color: Theme.dashboardRowFill
                Column {
                    id: deviceColumn
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol {
                        objectName: "deviceIcon"
                        anchors.horizontalCenter: parent.horizontalCenter
                        name: panel.dashboard.deviceIcon
                        size: 30
                        colour: Theme.dashboardIcon
                    }
                    Label {
                        objectName: "deviceHeadline"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: panel.dashboard.deviceHeadline
                        font.pixelSize: 13; font.bold: true
                        color: Theme.dashboardPrimary
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Label {
                        objectName: "deviceSubtitle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: panel.dashboard.deviceSubtitle
                        color: Theme.dashboardIcon
                        maximumLineCount: 1
                    }
                }
                PanelActionButton {
                    objectName: "stopSessionButton"
                    visible: panel.dashboard.deviceConnected
                    anchors.top: parent.top; anchors.topMargin: 8
                    anchors.right: parent.right; anchors.rightMargin: 14
                    isDestructive: true
                    text: "Stop Session"
                    onClicked: panel.dashboard.stopSession()
                }
            }
            Divider { visible: panel.dashboard.showsInventoryStrip }
            Rectangle {
                objectName: "inventoryStrip"
                visible: panel.dashboard.showsInventoryStrip
                width: parent.width
                height: visible ? 56 : 0
                color: Theme.inventoryFill
                Row {
                    anchors.fill: parent
                    Repeater {
                        model: panel.dashboard.inventory
                        Item {
                            required property string id
                            required property string title
                            required property string symbol
                            required property string value
                            required property int index
                            width: parent.width / 2
                            height: parent.height
                            Rectangle {
                                visible: index > 0
                                width: 1; height: 38
                                anchors.verticalCenter: parent.verticalCenter
                                color: Theme.divider
                            }
                            Row {
                                anchors.centerIn: parent
                                spacing: 10
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: symbol; size: 20; colour: Theme.dashboardIcon }
                                Column {
                                    Label {
                                        objectName: id + "Value"
                                        text: value
                                        font.pixelSize: 13; font.bold: true
                                        color: Theme.dashboardPrimary
                                    }
                                    Label { text: title; color: Theme.dashboardIcon }
                                }
                            }
                        }
                    }
                }
            }

            // Host status card.
            Rectangle {
                objectName: "hostStatusHeader"
                width: parent.width
                height: 38
                color: Theme.dashboardHeaderFill
                Divider { anchors.top: parent.top }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 14
                    spacing: 10
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: panel.dashboard.macStatusChevron
                        size: 12
                        colour: Theme.statusChevron
                    }
                    Label { text: "Host Status"; font.pixelSize: 13; font.bold: true; color: Theme.statusTitle }
                }
                Rectangle {
                    objectName: "hostStatusBadge"
                    readonly property color tint: panel.dashboard.hostStatusColour
                    anchors.right: parent.right; anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: badgeRow.width + 12
                    height: 20
                    radius: 5
                    color: panel.dashboard.hostStatusFill
                    border.color: panel.dashboard.hostStatusBorder
                    border.width: 1
                    Row {
                        id: badgeRow
                        anchors.centerIn: parent
                        spacing: 4
                        Rectangle { anchors.verticalCenter: parent.verticalCenter; width: 5; height: 5; radius: 2.5; color: parent.parent.tint }
                        Label {
                            objectName: "hostStatusLabel"
                            text: panel.dashboard.hostStatusLabel
                            font.pixelSize: 10; font.bold: true
                            color: parent.parent.tint
                        }
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: panel.dashboard.toggleMacStatus() }
            }
            Column {
                objectName: "hostStatusRows"
                visible: panel.dashboard.macStatusExpanded
                width: parent.width
                Repeater {
                    model: panel.dashboard.statusRows
                    Rectangle {
                        id: row
                        required property string id
                        required property string symbol
                        required property string title
                        required property bool showsValue
                        required property string valueText
                        required property color valueColour
                        required property color dotColour
                        required property bool showsEnable
                        required property bool showsCopy
                        required property bool showsUnavailable
                        width: parent.width
                        height: 36
                        color: Theme.dashboardRowFill
                        Divider { anchors.bottom: parent.bottom }
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 14
                            spacing: 10
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: row.symbol; size: 14; colour: Theme.dashboardIcon }
                            Label { text: row.title; font.pixelSize: 13; color: Theme.dashboardPrimary }
                        }
                        Row {
                            objectName: row.id + "Value"
                            visible: row.showsValue
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            width: 124
                            spacing: 10
                            layoutDirection: Qt.RightToLeft
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 8; height: 8; radius: 4
                                color: row.dotColour
                            }
                            Label {
                                width: 106
                                horizontalAlignment: Text.AlignRight
                                text: row.valueText
                                font.pixelSize: 11
                                color: row.valueColour
                            }
                        }
                        PanelActionButton {
                            objectName: row.id + "Enable"
                            visible: row.showsEnable
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Enable"
                            onClicked: panel.dashboard.enableKeepAwake()
                        }
                        Label {
                            objectName: row.id + "Unavailable"
                            visible: row.showsUnavailable
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Unavailable"
                            font.pixelSize: 10; font.bold: true
                            color: Theme.dashboardNeutral
                        }
                        Item {
                            objectName: row.id + "Copy"
                            visible: row.showsCopy
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            width: copyRow.width; height: copyRow.height
                            Accessible.role: Accessible.Button
                            Accessible.name: panel.dashboard.copyAccessibilityLabel
                            ToolTip.visible: copyArea.containsMouse
                            ToolTip.text: panel.dashboard.copyHelp
                            Row {
                                id: copyRow
                                spacing: 5
                                Rectangle {
                                    width: code.implicitWidth + 14
                                    height: 24
                                    radius: 5
                                    color: Theme.pairCodeFill
                                    Text {
                                        id: code
                                        anchors.centerIn: parent
                                        text: panel.dashboard.pairCode
                                        font.family: "monospace"; font.pixelSize: 11; font.bold: true
                                    }
                                }
                                Symbol {
                                    objectName: "copySymbol"
                                    anchors.verticalCenter: parent.verticalCenter
                                    name: panel.dashboard.copySymbol
                                    size: 11
                                    colour: Theme.dashboardIcon
                                }
                            }
                            MouseArea {
                                id: copyArea
                                anchors.fill: parent
                                hoverEnabled: true
                                onClicked: panel.dashboard.copyPairCode()
                            }
                        }
                    }
                }
            }

            // A failure the banner does not show (keep awake, start at login, the previous link).
            Rectangle {
                objectName: "statusNotice"
                visible: panel.dashboard.showsStatusNotice
                width: parent.width
                height: visible ? noticeText.height + 16 : 0
                color: Theme.dashboardRowFill
                Label {
                    id: noticeText
                    x: 14; y: 8
                    width: parent.width - 28
                    wrapMode: Text.Wrap
                    text: panel.dashboard.statusNotice
                    font.pixelSize: 11
                    color: Theme.brandRed
                }
            }

            // Macs: the online list with the pair form, then the offline list.
            Rectangle {
                objectName: "onlineMacsHeader"
                width: parent.width
                height: 42
                color: Theme.dashboardHeaderFill
                Divider { anchors.top: parent.top }
                Item {
                    objectName: "onlineMacsToggle"
                    anchors.left: parent.left; anchors.leftMargin: 14
                    anchors.right: pairMacButton.left; anchors.rightMargin: 8
                    height: parent.height
                    Accessible.role: Accessible.Button
                    Accessible.name: panel.macs.onlineTitle
                    Accessible.description: panel.macs.onlineToggleState
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Symbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: panel.macs.onlineChevron
                            size: 12
                            colour: Theme.dashboardPrimary
                        }
                        Label {
                            objectName: "onlineMacsTitle"
                            text: panel.macs.onlineTitle
                            font.pixelSize: 13; font.bold: true
                            color: Theme.dashboardPrimary
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: panel.macs.toggleOnline() }
                }
                Rectangle {
                    id: pairMacButton
                    objectName: "pairMacButton"
                    anchors.right: parent.right; anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    enabled: panel.macs.pairMacEnabled
                    opacity: ButtonStyles.plainButtonOpacity(enabled)
                    width: pairMacRow.width + 16
                    height: 20
                    radius: 7
                    color: Theme.paper
                    border.color: Theme.pairMacBorder
                    border.width: 1
                    Accessible.role: Accessible.Button
                    Accessible.name: "Pair Mac"
                    Row {
                        id: pairMacRow
                        anchors.centerIn: parent
                        spacing: 6
                        Symbol { anchors.verticalCenter: parent.verticalCenter; name: "plus"; size: 11; colour: Theme.pairMacMark }
                        Label { text: "Pair Mac"; font.pixelSize: 10; font.bold: true; color: Theme.pairMacText }
                    }
                    MouseArea { anchors.fill: parent; onClicked: panel.macs.pairMac() }
                }
            }
            Rectangle {
                objectName: "pairMacForm"
                visible: panel.macs.showsAddMac
                width: parent.width
                height: visible ? pairForm.height + 24 : 0
                color: Theme.dashboardRowFill
                Column {
                    id: pairForm
                    x: 12; y: 12
                    width: parent.width - 24
                    spacing: 8
                    TextField {
                        id: pairCodeField
                        objectName: "pairCodeField"
                        width: parent.width
                        placeholderText: "Pair Code"
                        font.family: "monospace"; font.pixelSize: 13
                        text: panel.macs.enteredPairCode
                        onTextEdited: panel.macs.enteredPairCode = text
                        onAccepted: panel.macs.submitPairCode()
                    }
                    Item {
                        width: parent.width
                        height: 20
                        Label {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Enter the code from the other Mac."
                            font.pixelSize: 11
                            color: Theme.dashboardNeutral
                        }
                        Row {
                            anchors.right: parent.right
                            spacing: 8
                            PanelActionButton {
                                objectName: "pairCancel"
                                text: "Cancel"
                                onClicked: panel.macs.cancelPairing()
                            }
                            PanelActionButton {
                                objectName: "pairAdd"
                                text: "Add"
                                enabled: panel.macs.addEnabled
                                onClicked: panel.macs.submitPairCode()
                            }
                        }
                    }
                }
            }
            Rectangle {
                visible: panel.macs.showsPairingError
                width: parent.width
                height: visible ? pairingErrorText.height + 16 : 0
                color: Theme.dashboardRowFill
                Label {
                    id: pairingErrorText
                    objectName: "pairingError"
                    x: 14; y: 8
                    width: parent.width - 28
                    wrapMode: Text.Wrap
                    text: panel.macs.pairingError
                    font.pixelSize: 11
                    color: Theme.brandRed
                }
            }
            Column {
                objectName: "onlineMacRows"
                visible: panel.macs.onlineExpanded
                width: parent.width
                Repeater {
                    model: panel.macs.onlineRows
                    MacRow {}
                }
            }
            Rectangle {
                objectName: "offlineMacsHeader"
                visible: panel.macs.showsOfflineSection
                width: parent.width
                height: visible ? 32 : 0
                color: Theme.dashboardRowFill
                Accessible.role: Accessible.Button
                Accessible.name: panel.macs.offlineTitle
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 14
                    spacing: 10
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: panel.macs.offlineChevron
                        size: 12
                        colour: Theme.dashboardPrimary
                    }
                    Label {
                        objectName: "offlineMacsTitle"
                        text: panel.macs.offlineTitle
                        font.pixelSize: 13; font.bold: true
                        color: Theme.dashboardPrimary
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: panel.macs.toggleOffline() }
            }
            Column {
                objectName: "offlineMacRows"
                visible: panel.macs.showsOfflineRows
                width: parent.width
                Repeater {
                    model: panel.macs.offlineRows
                    MacRow {}
                }
            }
        }
    }
}

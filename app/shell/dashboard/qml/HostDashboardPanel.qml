// The host dashboard of a signed-in user: header, problem banner, session area, host status
// card and the Macs section. It binds the presenters and draws; every rule lives in `dashboard`
// (HostDashboard), `header` (DashboardHeader) and `macs` (MacsSection).
import QtQuick
import QtQuick.Controls
import QtQuick.Window
import Tolvan.Views
import "qrc:/accountviews/qml"

Rectangle {
    id: panel
    required property QtObject dashboard
    required property QtObject header
    property QtObject onboarding: null  // PermissionOnboarding; none: the section does not show
    property QtObject macs: null
    property QtObject shell: null  // DashboardShell
    property QtObject remoteLog: null  // RemoteSessionLogPresenter
    // The account-deletion sheet, shown over the dashboard while the shell asks for it.
    readonly property bool showsRemoteLog: shell !== null && shell.showsRemoteLog && remoteLog !== null
    objectName: "hostDashboard"
    color: "white"

    readonly property color iconColour: Qt.rgba(0.51, 0.61, 0.74, 1)
    readonly property color primaryColour: Qt.rgba(0.2, 0.28, 0.4, 1)
    readonly property color neutralColour: Qt.rgba(0.36, 0.39, 0.46, 1)
    readonly property color goodColour: Qt.rgba(0, 0.62, 0.2, 1)

    component Divider: Rectangle { width: parent ? parent.width : 0; height: 1; color: Qt.rgba(0, 0, 0, 0.1) }
    component Symbol: Image {
        property string name
        property int size: 14
        width: size; height: size
        sourceSize: Qt.size(size * 2, size * 2)
        source: Theme.symbol(name)
        fillMode: Image.PreserveAspectFit
    }
    component Label: Text { font.family: Theme.fontFamily; font.pixelSize: 12 }
    // A Mac's row: its open button (name and online dot), then a chevron or its pairing's control.
    component MacRow: Rectangle {
        id: macRow
        required property var modelData
        width: parent ? parent.width : 0
        height: 44
        color: Qt.rgba(1, 1, 1, 0.82)
        Divider { anchors.bottom: parent.bottom }
        Item {
            objectName: "macRow"
            property string macName: macRow.modelData.name
            anchors.left: parent.left; anchors.leftMargin: 14
            anchors.right: control.left; anchors.rightMargin: 8
            height: parent.height
            enabled: macRow.modelData.openEnabled
            Accessible.role: Accessible.Button
            Accessible.name: macRow.modelData.accessibleName
            Row {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 10
                Symbol { anchors.verticalCenter: parent.verticalCenter; name: "desktopcomputer"; size: 19 }
                Label {
                    anchors.verticalCenter: parent.verticalCenter
                    text: macRow.modelData.name
                    font.pixelSize: 13; font.bold: true
                    color: Qt.rgba(0, 0, 0, 0.94)
                    elide: Text.ElideRight
                    maximumLineCount: 1
                }
            }
            Rectangle {
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                width: 7; height: 7; radius: 3.5
                color: macRow.modelData.online ? Theme.brandGold : "gray"
                Accessible.name: macRow.modelData.online ? "Online" : "Offline"
            }
            MouseArea { anchors.fill: parent; onClicked: panel.macs.openRemote(macRow.modelData.key) }
        }
        Item {
            id: control
            anchors.right: parent.right; anchors.rightMargin: 14
            anchors.verticalCenter: parent.verticalCenter
            width: Math.max(controlText.visible ? controlText.implicitWidth : 0,
                            acceptButton.visible ? acceptButton.width : 0,
                            removeButton.visible ? removeButton.width : 0)
            height: 20
            Label {
                id: controlText
                objectName: macRow.modelData.control === "waiting" ? "waitingPair" : ""
                visible: macRow.modelData.control === "chevron" || macRow.modelData.control === "waiting"
                anchors.verticalCenter: parent.verticalCenter
                anchors.right: parent.right
                text: macRow.modelData.control === "chevron" ? "›" : "Waiting"
                font.pixelSize: macRow.modelData.control === "chevron" ? 14 : 11
                font.bold: macRow.modelData.control === "chevron"
                color: panel.neutralColour
            }
            PanelActionButton {
                id: acceptButton
                objectName: "acceptPair"
                visible: macRow.modelData.control === "accept"
                anchors.right: parent.right
                text: "Accept Pair"
                onClicked: panel.macs.updatePair(macRow.modelData.key, false)
            }
            PanelActionButton {
                id: removeButton
                objectName: "removePair"
                visible: macRow.modelData.control === "remove"
                anchors.right: parent.right
                isDestructive: true
                text: "Remove"
                onClicked: panel.macs.updatePair(macRow.modelData.key, true)
            }
        }
    }

    // The panel's height follows the content, up to the screen's available height; above that
    // the content scrolls.
    // While the remote log shows, nothing is measured: the panel keeps the main layout's height.
    readonly property real contentHeight: column.height
    function measure() { if (!showsRemoteLog) dashboard.measured(contentHeight, Screen.desktopAvailableHeight) }
    onContentHeightChanged: measure()
    Component.onCompleted: {
        measure()
        if (shell) shell.setShown(onScreen)
    }

    // The 5 s refresh runs while the dashboard is on screen.
    readonly property bool onScreen: visible && Window.window !== null && Window.window.visible
    onOnScreenChanged: if (shell) shell.setShown(onScreen)
    onShellChanged: if (shell) shell.setShown(onScreen)
    Component.onDestruction: if (shell) shell.setShown(false)

    Loader {
        objectName: "remoteLogSlot"
        anchors.fill: parent
        active: panel.showsRemoteLog
        z: 1
        source: "qrc:/shell/dashboard/qml/RemoteSessionLogView.qml"
        onLoaded: {
            item.log = Qt.binding(() => panel.remoteLog)
            item.done.connect(() => panel.shell.closeRemoteLog())
        }
    }

    // While a pairing update runs, the loading layer covers the whole dashboard.
    BrandLoadingOverlay {
        objectName: "pairingOverlay"
        anchors.fill: parent
        z: 2
        visible: panel.shell !== null && panel.shell.loadingShown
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
        background: Rectangle { radius: 10; color: "white"; border.color: Qt.rgba(0, 0, 0, 0.15) }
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
                color: panel.neutralColour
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
        visible: !panel.showsRemoteLog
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
                        color: panel.primaryColour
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
                        enabled: !panel.header.isRefreshingStatus
                        opacity: enabled ? 1 : 0.45
                        Accessible.role: Accessible.Button
                        Accessible.name: panel.header.refreshLabel
                        Label { anchors.centerIn: parent; text: "↻"; font.pixelSize: 15; font.bold: true; color: panel.neutralColour }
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
                    color: Qt.rgba(Theme.brandGold.r, Theme.brandGold.g, Theme.brandGold.b, 0.1)
                    border.color: Qt.rgba(Theme.brandGold.r, Theme.brandGold.g, Theme.brandGold.b, 0.36)
                    border.width: 1
                    Column {
                        id: bannerColumn
                        x: 12; y: 12
                        width: parent.width - 24
                        spacing: 6
                        Item {
                            width: parent.width
                            height: 20
                            Label {
                                id: warning
                                anchors.verticalCenter: parent.verticalCenter
                                text: "⚠"; font.pixelSize: 16; color: Qt.rgba(1, 0.62, 0, 1)
                            }
                            Label {
                                objectName: "bannerTitle"
                                anchors.left: warning.right; anchors.leftMargin: 10
                                anchors.right: bannerButton.left; anchors.rightMargin: 8
                                anchors.verticalCenter: parent.verticalCenter
                                text: panel.dashboard.bannerTitle
                                font.pixelSize: 13; font.bold: true
                                color: Qt.rgba(0, 0, 0, 0.94)
                                elide: Text.ElideRight
                                fontSizeMode: Text.HorizontalFit; minimumPixelSize: 10
                            }
                            PanelActionButton {
                                id: bannerButton
                                objectName: "bannerButton"
                                anchors.right: parent.right
                                anchors.verticalCenter: parent.verticalCenter
                                isDestructive: true
                                text: panel.dashboard.bannerOffersRemove ? "Remove" : "Retry"
                                enabled: !panel.dashboard.bannerOffersRemove || panel.dashboard.bannerRemoveEnabled
                                onClicked: panel.dashboard.bannerOffersRemove ? panel.dashboard.remove() : panel.dashboard.retry()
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
                            color: panel.neutralColour
                        }
                        Label {
                            objectName: "transferError"
                            visible: panel.dashboard.transferError !== ""
                            width: parent.width
                            wrapMode: Text.Wrap
                            text: panel.dashboard.transferError
                            color: "red"
                        }
                    }
                }
            }

            // Permission onboarding.
            Loader {
                objectName: "onboardingLoader"
                width: parent.width
                active: panel.onboarding !== null
                visible: active && panel.onboarding.shown
                height: visible && item ? item.height : 0
                sourceComponent: PermissionOnboarding { width: parent ? parent.width : 0; onboarding: panel.onboarding }
            }

            // Session area.
            Rectangle {
                objectName: "deviceCard"
                width: parent.width
                height: Math.max(103, deviceColumn.height + 24)
                color: Qt.rgba(1, 1, 1, 0.82)
                Column {
                    id: deviceColumn
                    anchors.centerIn: parent
                    spacing: 4
                    Symbol { anchors.horizontalCenter: parent.horizontalCenter; name: panel.dashboard.deviceIcon; size: 30 }
                    Label {
                        objectName: "deviceHeadline"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: panel.dashboard.deviceHeadline
                        font.pixelSize: 13; font.bold: true
                        color: panel.primaryColour
                        elide: Text.ElideRight
                        maximumLineCount: 1
                    }
                    Label {
                        objectName: "deviceSubtitle"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: panel.dashboard.deviceSubtitle
                        color: panel.iconColour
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
                color: Qt.rgba(0.995, 0.997, 1.0, 1)
                Row {
                    anchors.fill: parent
                    Repeater {
                        model: [
                            { title: "Displays", icon: "display", value: panel.dashboard.displaysValue },
                            { title: "Desktops", icon: "rectangle.on.rectangle", value: panel.dashboard.desktopsValue }
                        ]
                        Item {
                            required property var modelData
                            required property int index
                            width: parent.width / 2
                            height: parent.height
                            Rectangle {
                                visible: index > 0
                                width: 1; height: 38
                                anchors.verticalCenter: parent.verticalCenter
                                color: Qt.rgba(0, 0, 0, 0.1)
                            }
                            Row {
                                anchors.centerIn: parent
                                spacing: 10
                                Symbol { anchors.verticalCenter: parent.verticalCenter; name: modelData.icon; size: 20 }
                                Column {
                                    Label {
                                        objectName: modelData.title.toLowerCase() + "Value"
                                        text: modelData.value
                                        font.pixelSize: 13; font.bold: true
                                        color: panel.primaryColour
                                    }
                                    Label { text: modelData.title; color: panel.iconColour }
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
                color: Qt.rgba(0.97, 0.98, 0.99, 1)
                Divider { anchors.top: parent.top }
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 14
                    spacing: 10
                    Label {
                        text: panel.dashboard.macStatusExpanded ? "▾" : "▸"
                        font.pixelSize: 12; font.bold: true
                        color: Qt.rgba(0.53, 0.63, 0.76, 1)
                    }
                    Label { text: "Host Status"; font.pixelSize: 13; font.bold: true; color: Qt.rgba(0.19, 0.26, 0.36, 1) }
                }
                Rectangle {
                    objectName: "hostStatusBadge"
                    readonly property color tint: panel.dashboard.hostStatusColour
                    anchors.right: parent.right; anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    width: badgeRow.width + 12
                    height: 20
                    radius: 5
                    color: Qt.rgba(tint.r, tint.g, tint.b, 0.09)
                    border.color: Qt.rgba(tint.r, tint.g, tint.b, 0.22)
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
                    model: [
                        { key: "startAtLogin", icon: "gearshape", title: "Start at login" },
                        { key: "keepAwake", icon: "moon", title: "Keep Mac awake" },
                        { key: "pairCode", icon: "number", title: "Pair Code" }
                    ]
                    Rectangle {
                        id: row
                        required property var modelData
                        width: parent.width
                        height: 36
                        color: Qt.rgba(1, 1, 1, 0.82)
                        readonly property bool valueShown: modelData.key === "startAtLogin"
                            || (modelData.key === "keepAwake" && !panel.dashboard.keepAwakeOffersEnable)
                        readonly property string valueText: modelData.key === "startAtLogin"
                            ? panel.dashboard.startAtLoginText : panel.dashboard.keepAwakeText
                        readonly property bool positive: modelData.key !== "startAtLogin" || panel.dashboard.startAtLoginPositive
                        Divider { anchors.bottom: parent.bottom }
                        Row {
                            anchors.verticalCenter: parent.verticalCenter
                            x: 14
                            spacing: 10
                            Symbol { anchors.verticalCenter: parent.verticalCenter; name: row.modelData.icon; width: 18 }
                            Label { text: row.modelData.title; font.pixelSize: 13; color: panel.primaryColour }
                        }
                        Row {
                            objectName: row.modelData.key + "Value"
                            visible: row.valueShown
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            width: 124
                            spacing: 10
                            layoutDirection: Qt.RightToLeft
                            Rectangle {
                                anchors.verticalCenter: parent.verticalCenter
                                width: 8; height: 8; radius: 4
                                color: row.positive ? panel.goodColour : "transparent"
                            }
                            Label {
                                width: 106
                                horizontalAlignment: Text.AlignRight
                                text: row.valueText
                                font.pixelSize: 11
                                color: row.positive ? panel.iconColour : Theme.brandRed
                            }
                        }
                        PanelActionButton {
                            objectName: row.modelData.key === "keepAwake" ? "keepAwakeEnable" : ""
                            visible: row.modelData.key === "keepAwake" && panel.dashboard.keepAwakeOffersEnable
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Enable"
                            onClicked: panel.dashboard.enableKeepAwake()
                        }
                        Label {
                            objectName: row.modelData.key === "pairCode" ? "pairCodeUnavailable" : ""
                            visible: row.modelData.key === "pairCode" && !panel.dashboard.hasPairCode
                            anchors.right: parent.right; anchors.rightMargin: 14
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Unavailable"
                            font.pixelSize: 10; font.bold: true
                            color: panel.neutralColour
                        }
                        Item {
                            objectName: row.modelData.key === "pairCode" ? "copyPairCode" : ""
                            visible: row.modelData.key === "pairCode" && panel.dashboard.hasPairCode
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
                                    color: Qt.rgba(0.95, 0.97, 0.99, 1)
                                    Text {
                                        id: code
                                        anchors.centerIn: parent
                                        text: panel.dashboard.pairCode
                                        font.family: "monospace"; font.pixelSize: 11; font.bold: true
                                    }
                                }
                                Label {
                                    anchors.verticalCenter: parent.verticalCenter
                                    text: panel.dashboard.copiedPairCode ? "✓" : "⧉"
                                    font.pixelSize: 11
                                    color: panel.iconColour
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
                visible: panel.dashboard.statusNotice !== ""
                width: parent.width
                height: visible ? noticeText.height + 16 : 0
                color: Qt.rgba(1, 1, 1, 0.82)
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
                visible: panel.macs !== null
                width: parent.width
                height: visible ? 42 : 0
                color: Qt.rgba(0.97, 0.98, 0.99, 1)
                Divider { anchors.top: parent.top }
                Item {
                    objectName: "onlineMacsToggle"
                    anchors.left: parent.left; anchors.leftMargin: 14
                    anchors.right: pairMacButton.left; anchors.rightMargin: 8
                    height: parent.height
                    Accessible.role: Accessible.Button
                    Accessible.name: panel.macs ? panel.macs.onlineTitle : ""
                    Accessible.description: panel.macs && panel.macs.onlineExpanded ? "Expanded" : "Collapsed"
                    Row {
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 10
                        Label {
                            text: panel.macs && panel.macs.onlineExpanded ? "▾" : "▸"
                            font.pixelSize: 12; font.bold: true
                            color: panel.primaryColour
                        }
                        Label {
                            objectName: "onlineMacsTitle"
                            text: panel.macs ? panel.macs.onlineTitle : ""
                            font.pixelSize: 13; font.bold: true
                            color: panel.primaryColour
                        }
                    }
                    MouseArea { anchors.fill: parent; onClicked: panel.macs.toggleOnline() }
                }
                Rectangle {
                    id: pairMacButton
                    objectName: "pairMacButton"
                    anchors.right: parent.right; anchors.rightMargin: 14
                    anchors.verticalCenter: parent.verticalCenter
                    enabled: panel.macs ? panel.macs.pairMacEnabled : false
                    opacity: enabled ? 1 : 0.45
                    width: pairMacRow.width + 16
                    height: 20
                    radius: 7
                    color: "white"
                    border.color: Qt.rgba(0.85, 0.89, 0.94, 1)
                    border.width: 1
                    Accessible.role: Accessible.Button
                    Accessible.name: "Pair Mac"
                    Row {
                        id: pairMacRow
                        anchors.centerIn: parent
                        spacing: 6
                        Label { text: "+"; font.pixelSize: 11; font.bold: true; color: Qt.rgba(0.88, 0.43, 0, 1) }
                        Label { text: "Pair Mac"; font.pixelSize: 10; font.bold: true; color: Qt.rgba(0.22, 0.29, 0.4, 1) }
                    }
                    MouseArea { anchors.fill: parent; onClicked: panel.macs.pairMac() }
                }
            }
            Rectangle {
                objectName: "pairMacForm"
                visible: panel.macs !== null && panel.macs.showsAddMac
                width: parent.width
                height: visible ? pairForm.height + 24 : 0
                color: Qt.rgba(1, 1, 1, 0.82)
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
                        text: panel.macs ? panel.macs.enteredPairCode : ""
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
                            color: panel.neutralColour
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
                                enabled: panel.macs ? panel.macs.addEnabled : false
                                onClicked: panel.macs.submitPairCode()
                            }
                        }
                    }
                }
            }
            Rectangle {
                visible: panel.macs !== null && panel.macs.pairingError !== ""
                width: parent.width
                height: visible ? pairingErrorText.height + 16 : 0
                color: Qt.rgba(1, 1, 1, 0.82)
                Label {
                    id: pairingErrorText
                    objectName: "pairingError"
                    x: 14; y: 8
                    width: parent.width - 28
                    wrapMode: Text.Wrap
                    text: panel.macs ? panel.macs.pairingError : ""
                    font.pixelSize: 11
                    color: Theme.brandRed
                }
            }
            Column {
                objectName: "onlineMacRows"
                visible: panel.macs !== null && panel.macs.onlineExpanded
                width: parent.width
                Repeater {
                    model: panel.macs ? panel.macs.onlineRows : []
                    MacRow {}
                }
            }
            Rectangle {
                objectName: "offlineMacsHeader"
                visible: panel.macs !== null && panel.macs.showsOfflineSection
                width: parent.width
                height: visible ? 32 : 0
                color: Qt.rgba(1, 1, 1, 0.82)
                Accessible.role: Accessible.Button
                Accessible.name: panel.macs ? panel.macs.offlineTitle : ""
                Row {
                    anchors.verticalCenter: parent.verticalCenter
                    x: 14
                    spacing: 10
                    Label {
                        text: panel.macs && panel.macs.offlineExpanded ? "▾" : "▸"
                        font.pixelSize: 12; font.bold: true
                        color: panel.primaryColour
                    }
                    Label {
                        objectName: "offlineMacsTitle"
                        text: panel.macs ? panel.macs.offlineTitle : ""
                        font.pixelSize: 13; font.bold: true
                        color: panel.primaryColour
                    }
                }
                MouseArea { anchors.fill: parent; onClicked: panel.macs.toggleOffline() }
            }
            Column {
                objectName: "offlineMacRows"
                visible: panel.macs !== null && panel.macs.showsOfflineSection && panel.macs.offlineExpanded
                width: parent.width
                Repeater {
                    model: panel.macs ? panel.macs.offlineRows : []
                    MacRow {}
                }
            }
        }
    }
}

// The account-deletion sheet, framed to the shared panel size: the explanation, the account, the
// step area (the second step, then the password or the Apple step), the error line and "Cancel",
// under the loading overlay while a deletion runs, and the result alert. `sheet` is its
// DeleteAccountPresenter, which decides every text, enabled flag and step; this only binds.
import QtQuick
import QtQuick.Controls
import Tolvan.Theme
import Tolvan.AccountViews

Rectangle {
    id: root
    required property DeleteAccountPresenter sheet
    objectName: "deleteAccountSheet"
    width: PanelLayout.width
    height: PanelLayout.height
    color: Theme.paper

    // The prominent bordered buttons tinted brand red: white label on red, dimmed when disabled.
    component RedButton: Item {
        id: red
        property string text
        signal clicked()
        width: redLabel.implicitWidth + 28
        height: 30
        opacity: ButtonStyles.prominentDestructiveOpacity(enabled, redArea.pressed)
        Accessible.role: Accessible.Button
        Accessible.name: text
        Accessible.onPressAction: if (enabled) red.clicked()
        Rectangle { anchors.fill: parent; radius: 7; color: Theme.brandRed }
        Text {
            id: redLabel
            anchors.centerIn: parent
            text: red.text
            font.family: Theme.fontFamily; font.pixelSize: 13; font.weight: Font.DemiBold
            color: Theme.onAccent
        }
        MouseArea { id: redArea; anchors.fill: parent; onClicked: red.clicked() }
    }

    Flickable {
        id: scroller
        anchors.fill: parent
        contentHeight: stack.implicitHeight + 48
        clip: true
        boundsBehavior: Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: stack
            x: 24; y: 24
            width: root.width - 48
            spacing: 18

            Row {
                spacing: 6
                Image {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 16; height: 16
                    sourceSize: Qt.size(32, 32)
                    source: Theme.symbol("trash")
                }
                Text {
                    objectName: "title"
                    text: root.sheet.title
                    font.family: Theme.fontFamily; font.pixelSize: 13; font.bold: true
                    color: Theme.ink
                }
            }
            Text {
                objectName: "explanation"
                width: parent.width
                text: root.sheet.explanation
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily; font.pixelSize: 13
                color: Theme.ink
            }
            Text {
                objectName: "account"
                width: parent.width
                text: root.sheet.accountText
                elide: Text.ElideMiddle
                font.family: Theme.fontFamily; font.pixelSize: 12
                color: Theme.sheetAccountText
            }

            // Step area.
            RedButton {
                objectName: "continueToDelete"
                visible: root.sheet.step === DeleteAccountPresenter.Confirm
                enabled: root.sheet.controlsEnabled
                text: "Continue to Delete Account"
                onClicked: root.sheet.continueToDelete()
            }
            Column {
                objectName: "appleStep"
                visible: root.sheet.step === DeleteAccountPresenter.Apple
                width: parent.width
                spacing: 12
                Text {
                    width: parent.width
                    text: "Confirm your identity with Apple to submit the deletion request."
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily; font.pixelSize: 13
                }
                ProviderSignInButton {
                    objectName: "appleDelete"
                    width: parent.width; height: 46
                    enabled: root.sheet.controlsEnabled
                    Accessible.name: "Continue with Apple"
                    onClicked: root.sheet.deleteWithApple()
                    Row {
                        anchors.centerIn: parent
                        spacing: 8
                        Image {
                            anchors.verticalCenter: parent.verticalCenter
                            width: 17; height: 17
                            sourceSize: Qt.size(34, 34)
                            source: Theme.symbol("apple.logo")
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: "Continue with Apple"
                            font.family: Theme.fontFamily; font.pixelSize: 14; font.weight: Font.DemiBold
                            color: Theme.onAccent
                        }
                    }
                }
            }
            Column {
                objectName: "passwordStep"
                visible: root.sheet.step === DeleteAccountPresenter.Password
                width: parent.width
                spacing: 12
                TextField {
                    id: passwordField
                    objectName: "passwordField"
                    width: parent.width
                    enabled: root.sheet.controlsEnabled
                    placeholderText: "Account password"
                    echoMode: TextInput.Password
                    inputMethodHints: Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                    font.family: Theme.fontFamily; font.pixelSize: 13
                    text: root.sheet.password
                    onTextEdited: root.sheet.password = text
                    Accessible.name: "Account password"
                    Accessible.passwordEdit: true
                }
                RedButton {
                    objectName: "permanentlyDelete"
                    enabled: root.sheet.deleteEnabled
                    text: "Permanently Delete Account"
                    onClicked: root.sheet.deleteWithPassword()
                }
            }

            Text {
                objectName: "error"
                visible: root.sheet.showsError
                width: parent.width
                text: root.sheet.errorText
                wrapMode: Text.WordWrap
                font.family: Theme.fontFamily; font.pixelSize: 12
                color: Theme.brandRed
            }
            Button {
                objectName: "cancel"
                text: "Cancel"
                enabled: root.sheet.controlsEnabled
                font.family: Theme.fontFamily
                onClicked: root.sheet.cancel()
            }
        }
    }

    BrandLoadingOverlay {
        objectName: "loadingOverlay"
        anchors.fill: parent
        visible: root.sheet.overlayPresented
    }

    // The result alert, over everything.
    Rectangle {
        objectName: "alert"
        anchors.fill: parent
        visible: root.sheet.alertPresented
        color: Theme.alertVeil
        MouseArea { anchors.fill: parent; acceptedButtons: Qt.AllButtons; onWheel: {} }
        Rectangle {
            anchors.centerIn: parent
            width: parent.width - 48
            height: alertColumn.implicitHeight + 36
            radius: 12
            color: Theme.paper
            border.color: Theme.alertBorder
            Column {
                id: alertColumn
                x: 18; y: 18
                width: parent.width - 36
                spacing: 10
                Text {
                    objectName: "alertTitle"
                    width: parent.width
                    text: "Account deleted"
                    horizontalAlignment: Text.AlignHCenter
                    font.family: Theme.fontFamily; font.pixelSize: 13; font.bold: true
                }
                Text {
                    objectName: "alertMessage"
                    width: parent.width
                    text: "Your Tolvan Remote account and associated device and session data were deleted."
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily; font.pixelSize: 12
                }
                Button {
                    objectName: "alertOK"
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: "OK"
                    font.family: Theme.fontFamily
                    onClicked: root.sheet.acknowledge()
                }
            }
        }
    }
}

// The sign-in panel shown while nobody is signed in: the welcome screen, the sign-in and sign-up
// forms and the verification card, framed to the shared panel size. `content` is the root's
// RootContent; its `login` presenter decides every text, enabled flag and screen, this only binds.
import QtQuick
import Tolvan.Theme
import Tolvan.AccountViews

Rectangle {
    id: panel
    required property RootContent content
    readonly property AccountLoginPresenter login: content.login
    property alias menuButtonName: menuButton.objectName
    objectName: "signInPanel"
    color: Theme.paper

    component MessageLine: Text {
        property string message
        property color colour
        text: message
        visible: true
        width: parent.width - 8
        x: 4
        height: 30
        verticalAlignment: Text.AlignTop
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.WordWrap
        maximumLineCount: 2
        elide: Text.ElideRight
        font.family: Theme.fontFamily
        font.pixelSize: 11
        color: colour
        Accessible.ignored: message === ""
    }
    component LinkButton: Text {
        id: link
        signal clicked()
        font.family: Theme.fontFamily
        font.pixelSize: 14
        font.weight: Font.DemiBold
        color: Theme.brandRed
        opacity: ButtonStyles.linkOpacity(enabled)
        Accessible.role: Accessible.Button
        Accessible.name: text
        MouseArea { anchors.fill: parent; onClicked: link.clicked() }
    }

    // The screen in a frame of the shared panel size, centred.
    Item {
        id: frame
        width: PanelLayout.width
        height: PanelLayout.height
        anchors.centerIn: parent

        // Welcome screen.
        Item {
            objectName: "welcomeScreen"
            visible: panel.login.showsWelcome
            anchors.fill: parent
            anchors.leftMargin: 24; anchors.rightMargin: 24
            anchors.topMargin: 24; anchors.bottomMargin: 20

            Column {
                id: header
                width: parent.width
                anchors.top: parent.top
                spacing: 12
                Image {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 56; height: 56
                    sourceSize: Qt.size(112, 112)
                    fillMode: Image.PreserveAspectFit
                    source: Theme.productLogo
                }
                Column {
                    width: parent.width
                    spacing: 7
                    Text {
                        objectName: "welcomeTitle"
                        width: parent.width
                        text: panel.login.welcomeTitle
                        horizontalAlignment: Text.AlignHCenter
                        lineHeight: 0.9
                        font.family: Theme.fontFamily; font.pixelSize: 24; font.bold: true
                        color: Theme.ink
                    }
                    Text {
                        width: parent.width
                        text: "EASY FAST SIMPLE"
                        horizontalAlignment: Text.AlignHCenter
                        font.family: Theme.fontFamily; font.pixelSize: 14; font.weight: Font.DemiBold
                        color: Theme.brandRed
                    }
                    Text {
                        width: parent.width
                        text: "Keep this Mac ready for secure remote access."
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily; font.pixelSize: 13
                        color: Theme.secondaryText
                    }
                }
            }
            Column {
                id: actions
                width: parent.width
                anchors.bottom: parent.bottom
                spacing: 10
                GoldCapsuleButton {
                    objectName: "welcomeSignIn"
                    width: parent.width
                    style: ButtonStyles.Welcome
                    text: "Sign in"
                    onClicked: panel.login.welcomeSignIn()
                }
                ProviderSignInButton {
                    objectName: "appleSignIn"
                    width: parent.width; height: 38
                    enabled: panel.login.appleEnabled
                    Accessible.name: "Continue with Apple"
                    onClicked: panel.login.signInWithApple()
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
                Text {
                    objectName: "welcomeError"
                    visible: panel.login.showsWelcomeError
                    width: parent.width
                    text: panel.login.welcomeError
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.WordWrap
                    font.family: Theme.fontFamily; font.pixelSize: 11
                    color: Theme.brandRed
                }
                Row {
                    anchors.horizontalCenter: parent.horizontalCenter
                    spacing: 4
                    Text {
                        text: "Don't have an account?"
                        font.family: Theme.fontFamily; font.pixelSize: 14
                        color: Theme.secondaryText
                    }
                    LinkButton {
                        objectName: "welcomeSignUp"
                        text: "Sign up"
                        onClicked: panel.login.welcomeSignUp()
                    }
                }
            }
        }

        // Sign-in and sign-up forms.
        Item {
            objectName: "formScreen"
            visible: panel.login.showsForm
            anchors.fill: parent
            anchors.leftMargin: 24; anchors.rightMargin: 24
            anchors.topMargin: 12; anchors.bottomMargin: 16

            Column {
                width: parent.width
                spacing: 0
                Item {
                    width: parent.width; height: 60
                    Image {
                        anchors.centerIn: parent
                        width: 56; height: 56
                        sourceSize: Qt.size(112, 112)
                        fillMode: Image.PreserveAspectFit
                        source: Theme.productLogo
                        Accessible.ignored: true
                    }
                }
                Item { width: 1; height: 10 }
                Text {
                    objectName: "formTitle"
                    width: parent.width
                    text: panel.login.formTitle
                    horizontalAlignment: Text.AlignHCenter
                    font.family: Theme.fontFamily; font.pixelSize: 15; font.bold: true
                    color: Theme.ink
                }
                Item { width: 1; height: 5 }
                Text {
                    width: parent.width; height: 38
                    text: panel.login.formSubtitle
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.WordWrap
                    lineHeight: 0.93
                    font.family: Theme.fontFamily; font.pixelSize: 14
                    color: Theme.secondaryText
                }
                Item { width: 1; height: panel.login.fieldsTopPadding }
                Column {
                    width: parent.width
                    spacing: 10
                    AccountField {
                        objectName: "emailField"
                        width: parent.width
                        label: "Email"
                        text: panel.login.email
                        onEdited: (text) => panel.login.email = text
                    }
                    Column {
                        width: parent.width
                        spacing: 3
                        AccountField {
                            objectName: "passwordField"
                            width: parent.width
                            label: "Password"
                            isPassword: true
                            text: panel.login.password
                            textVisible: panel.login.isPasswordVisible
                            eyeSymbol: panel.login.passwordEyeSymbol
                            eyeLabel: panel.login.passwordEyeLabel
                            onEdited: (text) => panel.login.password = text
                            onEyeClicked: panel.login.togglePasswordVisible()
                            // Return submits as the button does, under the button's rule.
                            onAccepted: panel.login.submit()
                        }
                        MessageLine {
                            objectName: "signInMessage"
                            visible: !panel.login.isSignUp
                            height: visible ? 30 : 0
                            message: panel.login.messageText
                            colour: panel.login.messageColour
                        }
                    }
                    Column {
                        visible: panel.login.isSignUp
                        width: parent.width
                        spacing: 3
                        AccountField {
                            objectName: "confirmationField"
                            width: parent.width
                            label: "Confirm password"
                            isPassword: true
                            text: panel.login.confirmedPassword
                            textVisible: panel.login.isConfirmedPasswordVisible
                            eyeSymbol: panel.login.confirmationEyeSymbol
                            eyeLabel: panel.login.confirmationEyeLabel
                            onEdited: (text) => panel.login.confirmedPassword = text
                            onEyeClicked: panel.login.toggleConfirmedPasswordVisible()
                            onAccepted: panel.login.submit()
                        }
                        MessageLine {
                            objectName: "signUpMessage"
                            message: panel.login.messageText
                            colour: panel.login.messageColour
                        }
                    }
                    GoldCapsuleButton {
                        objectName: "submit"
                        width: parent.width
                        style: ButtonStyles.Account
                        text: panel.login.submitTitle
                        enabled: panel.login.submitEnabled
                        onClicked: panel.login.submit()
                    }
                }
            }
            LinkButton {
                objectName: "switchForm"
                anchors.bottom: parent.bottom
                anchors.horizontalCenter: parent.horizontalCenter
                text: panel.login.linkTitle
                onClicked: panel.login.switchForm()
            }
        }

        // Verification card over a faint grey ground.
        Rectangle {
            objectName: "verificationScreen"
            visible: panel.login.showsVerification
            anchors.fill: parent
            color: Theme.verificationGround

            Rectangle {
                id: card
                anchors.centerIn: parent
                width: Math.min(parent.width - 32, 440)
                height: cardColumn.implicitHeight + 48
                radius: 22
                color: Theme.paper
                border.color: Theme.divider
                border.width: 1

                Column {
                    id: cardColumn
                    x: 22; y: 24
                    width: parent.width - 44
                    spacing: 0
                    Image {
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: 56; height: 56
                        sourceSize: Qt.size(112, 112)
                        fillMode: Image.PreserveAspectFit
                        source: Theme.productLogo
                        Accessible.ignored: true
                    }
                    Item { width: 1; height: 26 }
                    Text {
                        objectName: "verificationTitle"
                        width: parent.width
                        text: panel.login.verificationTitle
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily; font.pixelSize: 20; font.bold: true
                        color: Theme.brandRed
                    }
                    Item { width: 1; height: 12 }
                    Text {
                        objectName: "verificationBody"
                        width: parent.width
                        text: panel.login.verificationBody
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily; font.pixelSize: 13
                        color: Theme.secondaryText
                    }
                    Item { width: 1; height: 24 }
                    GoldCapsuleButton {
                        objectName: "goToSignIn"
                        anchors.horizontalCenter: parent.horizontalCenter
                        width: implicitWidth
                        style: ButtonStyles.Verification
                        text: "Go to sign in"
                        onClicked: panel.login.goToSignIn()
                    }
                    Item { width: 1; height: 16; visible: panel.login.resendVisible }
                    LinkButton {
                        objectName: "resend"
                        visible: panel.login.resendVisible
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Resend verification link"
                        font.pixelSize: 12
                        enabled: panel.login.resendEnabled
                        onClicked: panel.login.resend()
                    }
                    Item { width: 1; height: 12; visible: panel.login.showsVerificationMessage }
                    Text {
                        objectName: "verificationMessage"
                        visible: panel.login.showsVerificationMessage
                        width: parent.width
                        text: panel.login.verificationMessage
                        horizontalAlignment: Text.AlignHCenter
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily; font.pixelSize: 11
                        color: panel.login.verificationMessageColour
                    }
                }
            }
        }
    }

    // The corner control: the settings menu on the welcome screen, the close button on a form.
    Item {
        z: 1
        anchors.top: parent.top
        anchors.right: parent.right
        anchors.topMargin: 6
        anchors.rightMargin: 14
        width: 44; height: 44
        SettingsButton {
            id: menuButton
            anchors.centerIn: parent
            visible: panel.login.showsWelcome
            label: panel.content.settingsLabel
            onClicked: (x, y) => panel.content.openSettingsMenu(Qt.point(x, y))
        }
        Item {
            objectName: "closeButton"
            anchors.fill: parent
            visible: panel.login.showsForm
            Accessible.role: Accessible.Button
            Accessible.name: "Close"
            Symbol { anchors.centerIn: parent; name: "xmark.circle.fill"; size: 22; colour: Theme.ink; opacity: 0.58 }
            MouseArea { anchors.fill: parent; onClicked: panel.login.close() }
        }
    }

    LoadingLayer { objectName: "loadingLayer"; anchors.fill: parent; presented: panel.login.overlayPresented }

    // Coming back to the application with a pending verification checks it again.
    Connections {
        target: Qt.application
        function onStateChanged() { panel.login.setSceneActive(Qt.application.state === Qt.ApplicationActive) }
    }
    Component.onCompleted: login.setSceneActive(Qt.application.state === Qt.ApplicationActive)
}

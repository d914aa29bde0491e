// The dashboard's permission onboarding: the header, a row for each missing permission (the
// accessibility help steps after its row, the remote-control explanation after its row), the
// restart prompt and the error line, on the brand's pale red with a divider along its bottom.
// `onboarding` decides what shows; this only binds.
import QtQuick
import Tolvan.Theme
import Tolvan.Dashboard

Rectangle {
    id: section
    required property PermissionOnboarding onboarding
    objectName: "permissionOnboarding"
    visible: onboarding.shown
    height: visible ? stack.height + 20 : 0
    color: Theme.brandPaleRed

    component Row_: Item {
        id: row
        property string title
        property string action
        signal clicked()
        width: parent.width
        height: 22
        Image {
            id: mark
            anchors.verticalCenter: parent.verticalCenter
            width: 11; height: 11
            sourceSize: Qt.size(22, 22)
            source: Theme.symbol("exclamationmark.circle.fill")
        }
        Text {
            anchors.left: mark.right; anchors.leftMargin: 8
            anchors.right: button.left; anchors.rightMargin: 8
            anchors.verticalCenter: parent.verticalCenter
            text: row.title
            elide: Text.ElideRight
            font.family: Theme.fontFamily; font.pixelSize: 12
            color: Theme.strongText
        }
        PanelActionButton {
            id: button
            objectName: row.objectName + "Button"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: row.action
            Accessible.name: row.action + " " + row.title
            onClicked: row.clicked()
        }
    }
    component Help: Text {
        width: parent.width
        wrapMode: Text.WordWrap
        font.family: Theme.fontFamily; font.pixelSize: 11
        color: Theme.dashboardNeutral
    }

    Column {
        id: stack
        objectName: "onboardingStack"
        x: 14; y: 10
        width: section.width - 28
        spacing: 7

        Row {
            spacing: 8
            Image {
                anchors.verticalCenter: parent.verticalCenter
                width: 13; height: 13
                sourceSize: Qt.size(26, 26)
                source: Theme.symbol("exclamationmark.triangle.fill")
            }
            Text {
                objectName: "onboardingTitle"
                text: section.onboarding.title
                font.family: Theme.fontFamily; font.pixelSize: 13; font.weight: Font.DemiBold
            }
        }
        Row_ {
            objectName: "screenRecordingRow"
            visible: section.onboarding.screenRecordingShown
            title: "Screen Recording"; action: "Grant"
            onClicked: section.onboarding.grantScreenRecording()
        }
        Row_ {
            objectName: "accessibilityRow"
            visible: section.onboarding.accessibilityShown
            title: "Accessibility"; action: "Grant"
            onClicked: section.onboarding.grantAccessibility()
        }
        Column {
            objectName: "helpSteps"
            visible: section.onboarding.accessibilityShown
            width: parent.width
            spacing: 4
            Repeater {
                model: section.onboarding.helpSteps
                Help { text: modelData; font.weight: index === 0 ? Font.DemiBold : Font.Normal }
            }
        }
        Row_ {
            objectName: "remoteControlRow"
            visible: section.onboarding.remoteControlShown
            title: "Remote Control"; action: "Request"
            onClicked: section.onboarding.requestRemoteControl()
        }
        Help {
            objectName: "remoteControlExplanation"
            visible: section.onboarding.remoteControlShown
            text: section.onboarding.remoteControlExplanation
        }
        Row_ {
            objectName: "startAtLoginRow"
            visible: section.onboarding.startAtLoginShown
            title: "Start at Login"; action: "Enable"
            onClicked: section.onboarding.enableStartAtLogin()
        }
        Rectangle {
            objectName: "restartPrompt"
            visible: section.onboarding.restartPromptShown
            width: parent.width
            height: visible ? prompt.height + 16 : 0
            radius: 8
            color: Theme.restartPromptFill
            Column {
                id: prompt
                x: 8; y: 8
                width: parent.width - 16
                spacing: 6
                Row {
                    width: parent.width
                    spacing: 6
                    Image {
                        width: 11; height: 11
                        sourceSize: Qt.size(22, 22)
                        source: Theme.symbol("exclamationmark.triangle.fill.warning")
                    }
                    Text {
                        objectName: "restartQuestion"
                        width: parent.width - 17
                        text: section.onboarding.restartQuestion
                        wrapMode: Text.WordWrap
                        font.family: Theme.fontFamily; font.pixelSize: 11; font.weight: Font.DemiBold
                        color: Theme.strongText
                    }
                }
                PanelActionButton {
                    objectName: "quitAndReopen"
                    text: "Quit & Reopen"
                    Accessible.name: "Quit and reopen Tolvan Remote"
                    onClicked: section.onboarding.quitAndReopen()
                }
            }
        }
        Text {
            objectName: "onboardingError"
            visible: section.onboarding.showsError
            width: parent.width
            text: section.onboarding.errorText
            wrapMode: Text.WordWrap
            font.family: Theme.fontFamily; font.pixelSize: 11
            color: Theme.brandRed
        }
    }

    Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Theme.divider }
}

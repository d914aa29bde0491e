// One field of the sign-in forms: 40 px tall, white, in a 9 px rounded frame stroked black 0.2.
// A password field masks its text unless `visible` says otherwise and carries the eye button,
// which flips it; the text stays when it flips. Password texts are never an accessible value.
// Return in a field is `accepted`.
import QtQuick
import QtQuick.Controls
import Tolvan.Theme

Rectangle {
    id: field
    property string label
    property string text
    property bool isPassword: false
    property bool textVisible: false
    property string eyeSymbol
    property string eyeLabel
    property alias input: input
    signal edited(string text)
    signal eyeClicked()
    // Return (or Enter) pressed in the field.
    signal accepted()

    height: 40
    radius: 9
    color: Theme.paper
    border.color: Theme.fieldBorder
    border.width: 1

    TextField {
        id: input
        objectName: "input"
        anchors.left: parent.left
        anchors.right: field.isPassword ? eye.left : parent.right
        anchors.leftMargin: 14
        anchors.rightMargin: field.isPassword ? 0 : 14
        anchors.verticalCenter: parent.verticalCenter
        background: null
        padding: 0
        placeholderText: field.label
        placeholderTextColor: Theme.placeholderText
        font.family: Theme.fontFamily
        font.pixelSize: 14
        color: Theme.ink
        echoMode: field.isPassword && !field.textVisible ? TextInput.Password : TextInput.Normal
        inputMethodHints: field.isPassword ? Qt.ImhSensitiveData | Qt.ImhNoPredictiveText
                                           : Qt.ImhEmailCharactersOnly | Qt.ImhNoAutoUppercase
        text: field.text
        onTextEdited: field.edited(text)
        onAccepted: field.accepted()
        Accessible.name: field.label
        Accessible.passwordEdit: field.isPassword
    }

    Item {
        id: eye
        objectName: "eye"
        visible: field.isPassword
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: field.isPassword ? 40 : 0; height: 40
        Accessible.role: Accessible.Button
        Accessible.name: field.eyeLabel
        Symbol { anchors.centerIn: parent; name: field.eyeSymbol; size: 16; colour: Theme.ink; opacity: 0.52 }
        MouseArea { anchors.fill: parent; onClicked: field.eyeClicked() }
    }
}

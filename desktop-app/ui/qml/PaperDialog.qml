import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A question on paper: what will happen, "取消" and the action. Escape cancels; the default button
// (the action, or "取消" where the action cannot be undone at once) takes the keyboard when it
// opens.
Dialog {
    id: dialog
    property string text
    property string acceptText
    property bool cancelIsDefault: false

    modal: true
    anchors.centerIn: parent
    width: Math.min(440, parent ? parent.width - 80 : 440)
    closePolicy: Popup.CloseOnEscape
    background: PaperCard { padding: 0 }
    header: Text {
        text: dialog.title
        padding: 20
        bottomPadding: 4
        font.family: Paper.serifFamily
        font.pixelSize: Paper.title3Size
        font.weight: Font.DemiBold
        color: Paper.inkColor
        Accessible.role: Accessible.Heading
        Accessible.name: text
    }
    contentItem: Text {
        leftPadding: 8
        rightPadding: 8
        text: dialog.text
        font.family: Paper.sansFamily
        font.pixelSize: Paper.bodySize
        lineHeight: 1.2
        color: Paper.inkColor
        wrapMode: Text.Wrap
        Accessible.role: Accessible.StaticText
        Accessible.name: text
    }
    footer: Item {
        implicitHeight: 68
        RowLayout {
            anchors.right: parent.right
            anchors.rightMargin: 20
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10
            PaperButton {
                id: cancelButton
                objectName: dialog.objectName + "Cancel"
                text: "取消"
                prominent: dialog.cancelIsDefault
                Accessible.defaultButton: dialog.cancelIsDefault
                onClicked: dialog.reject()
            }
            PaperButton {
                id: acceptButton
                objectName: dialog.objectName + "Accept"
                prominent: !dialog.cancelIsDefault
                Accessible.defaultButton: !dialog.cancelIsDefault
                text: dialog.acceptText
                onClicked: dialog.accept()
            }
        }
    }
    onOpened: (cancelIsDefault ? cancelButton : acceptButton).forceActiveFocus(Qt.TabFocusReason)
}

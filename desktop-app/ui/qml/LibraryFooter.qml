import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Sonvella.Desktop

// The foot of the sidebar: receiving (switch, status, what could not be received, the iCloud
// sign-in with its paste field), open at login and the links. Declared after the detail in the
// window, so the keyboard reaches it last.
Rectangle {
    id: footer
    property LibraryReceiving receiving
    property LibraryTranscripts transcripts
    property DesktopShell shell
    readonly property bool signingIn: receiving ? receiving.signingIn : false
    // The browser was sent off; its link may not come back by itself.
    property bool awaitingLink: false
    readonly property var failures: receiving ? receiving.receiveFailures : []
    property bool failuresShown: false

    color: Paper.paperColor
    implicitHeight: column.implicitHeight + 28

    Rectangle { width: parent.width - 32; x: 16; height: 1; color: Paper.ruleColor }

    ColumnLayout {
        id: column
        x: 16
        y: 12
        width: parent.width - 32
        spacing: 6

        PaperSwitch {
            objectName: "cloudSwitch"
            text: footer.receiving ? footer.receiving.switchText : ""
            checked: footer.receiving ? footer.receiving.cloudEnabled : false
            onToggled: footer.receiving.cloudEnabled = checked
            Layout.fillWidth: true
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "cloudStatus"
            text: footer.receiving ? footer.receiving.cloudStatus : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.captionSize
            color: Paper.softInkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        // The status counts what could not be received; each recording and why only on request, so
        // the lines never crowd out the list on a small screen.
        PaperLink {
            objectName: "receiveFailuresToggle"
            visible: footer.failures.length > 0
            text: footer.failuresShown ? "收起原因" : "查看原因"
            onActivated: footer.failuresShown = !footer.failuresShown
        }
        Text {
            readonly property var failures: footer.failures
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "receiveFailures"
            visible: failures.length > 0 && footer.failuresShown
            // The count is in the status above; here each recording and why.
            text: failures.join("\n")
            font.family: Paper.sansFamily
            font.pixelSize: Paper.captionSize
            color: Paper.accentColor
            wrapMode: Text.Wrap
            maximumLineCount: 5
            elide: Text.ElideRight
            Layout.fillWidth: true
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "todayTranscribed"
            visible: text !== ""
            text: footer.transcripts ? footer.transcripts.todayText : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.captionSize
            color: Paper.softInkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        PaperButton {
            objectName: "signInButton"
            visible: footer.shell ? footer.shell.signInAvailable : false
            text: footer.receiving ? footer.receiving.signInText : ""
            enabled: !footer.signingIn
            onClicked: {
                footer.awaitingLink = true
                footer.shell.signIn()
            }
        }
        ColumnLayout {
            objectName: "signInPaste"
            visible: footer.awaitingLink && footer.shell !== null && footer.shell.signInAvailable
            spacing: 6
            Layout.fillWidth: true
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "登录时勾选“保持登录状态”，可保持登录约两周（不勾选约 30 分钟）。\n登录后浏览器没有回到这里？\n请复制浏览器地址栏里的完整地址（或令牌），粘贴到下面。"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.captionSize
                color: Paper.softInkColor
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
            RowLayout {
                spacing: 6
                Layout.fillWidth: true
                TextField {
                    id: pasted
                    objectName: "signInField"
                    placeholderText: "粘贴地址或令牌"
                    Accessible.name: "粘贴地址或令牌"
                    font.family: Paper.sansFamily
                    font.pixelSize: Paper.captionSize
                    color: Paper.inkColor
                    Layout.fillWidth: true
                    background: Rectangle {
                        implicitHeight: 32
                        radius: 8
                        color: Paper.cardColor
                        border.width: pasted.activeFocus ? 1.5 : 1
                        border.color: pasted.activeFocus ? Paper.accentColor : Paper.ruleColor
                    }
                    onAccepted: if (finish.enabled) finish.clicked()
                }
                PaperButton {
                    id: finish
                    objectName: "signInFinish"
                    text: "完成登录"
                    enabled: pasted.text.trim() !== "" && !footer.signingIn
                    implicitHeight: 32
                    onClicked: {
                        footer.receiving.completeSignIn(pasted.text.trim())
                        pasted.text = ""
                        footer.awaitingLink = false
                    }
                }
            }
        }
        PaperSwitch {
            objectName: "loginSwitch"
            text: "登录时打开"
            checked: footer.shell ? footer.shell.loginEnabled : false
            onToggled: footer.shell.loginEnabled = checked
            Layout.fillWidth: true
        }
        RowLayout {
            spacing: 16
            PaperLink { text: "使用帮助"; onActivated: footer.shell.openHelp() }
            PaperLink { text: "隐私政策"; onActivated: footer.shell.openPrivacy() }
        }
    }
}

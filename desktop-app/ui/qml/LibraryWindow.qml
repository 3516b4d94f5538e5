import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Sonvella.Desktop

// The library window: recordings on the left, the selected one on the right, the toolbar, the
// alert and the agent setup sheet. Views only: every action is an operation of the models or of
// the shell's desktop services.
ApplicationWindow {
    id: window
    property LibraryViewModel library
    readonly property RecordingPlayback playback: library ? library.playback : null
    readonly property LibraryReceiving receiving: library ? library.receiving : null
    readonly property RecordingActions actions: library ? library.actions : null
    property DesktopShell shell        // desktop services and the sheet's model factory
    // The model's selection, the one the list, the detail and recording links share.
    readonly property string selection: library ? library.selection.selectedID : ""
    property int selectionReaction: 0
    property bool connect: false
    property alias search: sidebar.search
    // The selected entry's values, or null when the selection names no entry of the list.
    readonly property var selectedEntry: {
        if (sidebar.searchModel.revision < 0 || selection === "")
            return null
        const entry = sidebar.searchModel.entry(selection)
        return entry.id !== undefined ? entry : null
    }
    readonly property alias setupSheet: sheetLoader.item

    title: "今天的声音"
    width: 1120
    height: 760
    // Four rows of the list, with the toolbar, the sidebar's heading and its footer.
    minimumWidth: 760
    minimumHeight: 700
    color: Paper.paperColor
    palette.window: Paper.paperColor
    palette.windowText: Paper.inkColor
    palette.text: Paper.inkColor
    palette.base: Paper.cardColor
    palette.button: Paper.cardColor
    palette.buttonText: Paper.inkColor
    palette.highlight: Paper.accentColor

    onSelectionChanged: {
        selectionReaction += 1
        playFocusPending = false
    }
    function select(id) {
        if (library)
            library.selection.selectedID = id
    }

    Shortcut {
        sequence: "Ctrl+R"
        context: Qt.ApplicationShortcut
        onActivated: window.syncNow()
    }
    Shortcut {
        sequence: StandardKey.Find
        onActivated: {
            sidebar.searchField.forceActiveFocus()
            sidebar.searchField.selectAll()
        }
    }

    // "立即同步" with receiving off asks to switch it on instead of doing nothing.
    function syncNow() {
        if (window.receiving && !window.receiving.cloudEnabled)
            offerReceiving()
        else if (window.receiving)
            window.receiving.startSync()
    }
    function offerReceiving() { receivingOffer.open() }

    // Enter or Space on a row: the keyboard goes to the recording's play button, once the player
    // has loaded it; until then it stays on the list. Never to a button that acts on the file.
    property bool playFocusPending: false
    function openSelection() {
        const play = detail.playButton
        if (play && play.visible && detail.playerReady) {
            playFocusPending = false
            play.forceActiveFocus(Qt.TabFocusReason)
        } else if (detail.released) {
            detail.downloadButton.forceActiveFocus(Qt.TabFocusReason)
        } else {
            playFocusPending = detail.complete
        }
    }
    Connections {
        target: detail
        function onPlayerReadyChanged() {
            if (window.playFocusPending && detail.playerReady && sidebar.list.activeFocus)
                window.openSelection()
        }
    }
    // The keyboard's control is always in sight, and never nothing: when the focused control goes
    // away (a finished release, a closed popup) the list takes the keyboard.
    onActiveFocusItemChanged: {
        Paper.reveal(detailScroll.contentItem, activeFocusItem)
        if (active && (activeFocusItem === null || activeFocusItem === contentItem))
            Qt.callLater(window.keepFocus)
    }
    function keepFocus() {
        if (active && (activeFocusItem === null || activeFocusItem === contentItem) && !window.connect)
            (sidebar.list.visible && selection !== "" ? sidebar.list : sidebar.searchField).forceActiveFocus(Qt.OtherFocusReason)
    }

    header: ToolBar {
        background: Rectangle {
            color: Paper.paperColor
            Rectangle { anchors.bottom: parent.bottom; width: parent.width; height: 1; color: Paper.ruleColor }
        }
        RowLayout {
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            Item { Layout.fillWidth: true }
            PaperButton {
                objectName: "syncButton"
                text: window.receiving && window.receiving.syncing ? "正在同步" : "立即同步"
                display: AbstractButton.IconOnly
                iconName: "view-refresh"
                iconFallback: "sync"
                enabled: window.receiving ? !window.receiving.syncing : false
                implicitWidth: 44
                leftPadding: 12
                rightPadding: 12
                ToolTip.visible: hovered
                ToolTip.text: "立即同步"
                ToolTip.delay: 600
                onClicked: window.syncNow()
            }
            PaperButton {
                objectName: "toolbarConnectButton"
                text: "连接 AI"
                iconFallback: "sparkles"
                onClicked: window.connect = true
            }
        }
    }

    SplitView {
        anchors.fill: parent
        orientation: Qt.Horizontal
        handle: Rectangle { implicitWidth: 1; color: Paper.ruleColor }

        LibrarySidebar {
            id: sidebar
            SplitView.minimumWidth: 280
            SplitView.preferredWidth: 310
            SplitView.maximumWidth: 420
            library: window.library
            shell: window.shell
            selection: window.selection
            selectionReaction: window.selectionReaction
            footerHeight: footer.height
            onSelected: (id) => window.select(id)
            onOpened: window.openSelection()
        }

        ScrollView {
            id: detailScroll
            SplitView.fillWidth: true
            contentWidth: availableWidth
            clip: true
            background: Rectangle { color: Paper.paperColor }
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff  // the content takes the width
            ScrollBar.vertical: ScrollBar {
                Accessible.name: "录音详情滚动条"
                parent: detailScroll
                x: parent.width - width
                y: parent.topPadding
                height: parent.availableHeight
            }

            Item {
                width: detailScroll.availableWidth
                implicitHeight: detail.implicitHeight + 64
                RecordingDetail {
                    id: detail
                    width: Math.min(820, parent.width - 64)
                    x: (parent.width - width) / 2
                    y: 32
                    entry: window.selectedEntry
                    actions: window.actions
                    receiving: window.receiving
                    playback: window.playback
                    shell: window.shell
                    hasRecordings: sidebar.searchModel.totalCount > 0
                    onConnectRequested: window.connect = true
                    onReleaseRequested: releaseConfirmation.open()
                }
            }
        }
    }

    // After the detail, so the keyboard reaches the switches last.
    LibraryFooter {
        id: footer
        width: sidebar.width
        anchors.bottom: parent.bottom
        receiving: window.receiving
        transcripts: window.library ? window.library.transcripts : null
        shell: window.shell
    }

    PaperDialog {
        id: releaseConfirmation
        objectName: "releaseConfirmation"
        title: "释放电脑副本？"
        text: (window.receiving ? window.receiving.releaseText : "") + "\n你导出到其他位置的音频文件不受影响。"
        acceptText: "释放"
        // Enter keeps the copy: releasing is chosen on purpose.
        cancelIsDefault: true
        onAccepted: window.actions.releaseLocalCopy(window.selection)
        // The button that asked goes away with the copy: the keyboard goes back to the list.
        onClosed: if (result === Dialog.Accepted) sidebar.list.forceActiveFocus(Qt.OtherFocusReason)
    }

    PaperDialog {
        id: receivingOffer
        objectName: "receivingOffer"
        title: "自动接收已关闭"
        text: "打开“" + (window.receiving ? window.receiving.switchText : "") + "”后才能同步。现在打开并同步吗？"
        acceptText: "打开并同步"
        onAccepted: window.receiving.cloudEnabled = true
    }

    Dialog {
        id: alert
        objectName: "alert"
        title: "提示"
        modal: true
        anchors.centerIn: parent
        width: Math.min(420, window.width - 80)
        visible: window.library ? window.library.message !== "" : false
        standardButtons: Dialog.NoButton
        closePolicy: Popup.CloseOnEscape
        background: PaperCard { padding: 0 }
        header: Text {
            text: alert.title
            padding: 20
            bottomPadding: 4
            font.family: Paper.serifFamily
            font.pixelSize: Paper.title3Size
            font.weight: Font.DemiBold
            color: Paper.inkColor
        }
        contentItem: Text {
            objectName: "alertText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            leftPadding: 8
            rightPadding: 8
            text: window.library ? window.library.message : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.bodySize
            color: Paper.inkColor
            wrapMode: Text.Wrap
        }
        footer: Item {
            implicitHeight: 68
            PaperButton {
                id: alertDismiss
                objectName: "alertDismiss"
                anchors.right: parent.right
                anchors.rightMargin: 20
                anchors.verticalCenter: parent.verticalCenter
                text: "知道了"
                onClicked: alert.close()
            }
        }
        onOpened: alertDismiss.forceActiveFocus(Qt.TabFocusReason)
        // Any way of dismissing clears the message.
        onClosed: if (window.library) window.library.message = ""
    }

    Loader {
        id: sheetLoader
        active: window.connect
        sourceComponent: AgentSetupSheet {
            transientParent: window
            model: window.shell ? window.shell.createSetupModel(window.selection !== "" ? [window.selection] : []) : null
            transcripts: window.library ? window.library.transcripts : null
            recordingDays: sidebar.searchModel.days([])
            grantedDays: window.selection !== "" ? sidebar.searchModel.days([window.selection]) : []
            onDone: window.connect = false
        }
        onLoaded: if (window.shell) window.shell.fitWindow(item, window)
    }
}

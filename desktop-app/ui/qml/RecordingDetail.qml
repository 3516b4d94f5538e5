import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Sonvella.Desktop

// The selected recording: title, state, player or copy actions, export and the brief card.
ColumnLayout {
    id: detail
    property var entry          // the selected library entry's values, or null
    property RecordingActions actions
    property LibraryReceiving receiving
    property RecordingPlayback playback
    property DesktopShell shell
    property bool hasRecordings: false
    property int playerReaction: 0
    signal connectRequested()
    signal releaseRequested()
    readonly property alias playButton: player.playButton
    readonly property alias playerReady: player.ready
    readonly property alias downloadButton: downloadButton

    readonly property bool bound: actions !== null && actions !== undefined
    readonly property string recordID: entry ? entry.id : ""
    readonly property bool complete: entry ? entry.isCompleteLocally === true : false
    readonly property bool released: entry ? entry.localCopyReleased === true : false
    readonly property bool copying: entry !== null && bound && actions.copyOperationID === recordID
    readonly property string folder: entry && shell ? shell.recordFolder(recordID) : ""
    readonly property bool receivingOn: receiving ? receiving.cloudEnabled === true : false
    readonly property bool syncing: receiving ? receiving.syncing === true : false
    // Why the last sync could not receive it; empty while nothing stands in the way.
    readonly property string receiveProblem: entry && entry.receiveProblem ? entry.receiveProblem : ""
    readonly property bool exported: bound && recordID !== "" && String(actions.exportURL) !== ""
                                     && actions.exportedID === recordID
    // A recording without a title of its own is titled by its date and time: said once, with
    // the weekday, and no date line under it.
    readonly property bool untitled: entry !== null && entry !== undefined && entry.customTitle === "" && !!entry.recordedText
    readonly property string exportedPath: exported ? decodeURIComponent(String(actions.exportURL).replace(/^file:\/\//, "")) : ""

    spacing: 18

    RecordingEmptyView {
        objectName: "emptyDetail"
        visible: !detail.entry
        title: detail.hasRecordings ? "选一段，慢慢听" : "一起记下今天"
        message: detail.hasRecordings ? "从左侧选择录音，回听或整理成简报。"
                                      : detail.receiving ? detail.receiving.emptyText : ""
        Layout.fillWidth: true
    }

    ColumnLayout {
        visible: detail.entry !== null && detail.entry !== undefined
        spacing: 18
        Layout.fillWidth: true

        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "detailTitle"
            text: !detail.entry ? "" : detail.untitled ? detail.entry.recordedText : detail.entry.displayTitle
            font.family: Paper.serifFamily
            font.pixelSize: Paper.largeTitleSize
            font.weight: Font.DemiBold
            color: Paper.inkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "detailDate"
            visible: text !== ""
            text: detail.entry && detail.entry.recordedText && !detail.untitled ? detail.entry.recordedText : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.calloutSize
            color: Paper.softInkColor
            Layout.topMargin: -10
        }

        RowLayout {
            spacing: 14
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: detail.entry ? Paper.formatTime(detail.entry.totalDuration) : ""
                font.family: Paper.monoFamily
                font.pixelSize: Paper.bodySize
                color: Paper.softInkColor
            }
            Image {
                source: Paper.icon(detail.released ? "cloud" : detail.complete ? "checkmark-circle" : "arrow-down-circle")
                sourceSize: Qt.size(16, 16)
                Accessible.ignored: true
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                objectName: "statusLabel"
                text: detail.released ? (detail.receiving ? detail.receiving.savedText : "")
                                      : detail.complete ? "已存电脑" : "正在接收"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.bodySize
                color: Paper.softInkColor
                Layout.leftMargin: -8
            }
        }

        RowLayout {
            objectName: "transcriptLine"
            readonly property string text: detail.entry && detail.entry.transcriptText ? detail.entry.transcriptText : ""
            visible: text !== ""
            spacing: 6
            Layout.topMargin: -8
            Image {
                source: Paper.icon(detail.entry && detail.entry.transcript === "ready" ? "transcript" : "transcript-pending")
                sourceSize: Qt.size(16, 16)
                Accessible.ignored: true
            }
            Text {
                objectName: "transcriptText"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: parent.text
                font.family: Paper.sansFamily
                font.pixelSize: Paper.calloutSize
                color: Paper.softInkColor
            }
        }

        // The main block: the first case that applies.
        RowLayout {
            objectName: "copyProgress"
            visible: detail.copying
            spacing: 10
            BusyIndicator {
                running: visible; implicitWidth: 28; implicitHeight: 28
                Accessible.name: detail.released ? "正在下载录音" : "正在确认备份"
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: detail.released ? "正在下载录音" : "正在确认备份"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.bodySize
                color: Paper.softInkColor
            }
        }
        PaperButton {
            id: downloadButton
            objectName: "downloadButton"
            visible: !detail.copying && detail.released
            text: "下载到本机"
            iconName: "document-save"
            iconFallback: "download"
            onClicked: detail.actions.downloadLocalCopy(detail.recordID)
        }
        RowLayout {
            objectName: "receivingProgress"
            visible: !detail.copying && !detail.released && !detail.complete
            spacing: 10
            Layout.fillWidth: true
            // Spins only while a sync runs: nothing arrives otherwise.
            BusyIndicator {
                objectName: "receivingSpinner"
                visible: detail.receivingOn && detail.syncing
                running: visible && parent.visible
                implicitWidth: 28; implicitHeight: 28
                Accessible.name: "正在接收录音"
            }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                objectName: "receivingText"
                text: {
                    const missing = detail.entry && detail.entry.receivingText ? detail.entry.receivingText : ""
                    const state = !detail.receivingOn ? "自动接收已关闭，打开后继续接收"
                                : detail.receiveProblem !== "" ? detail.receiveProblem
                                : detail.syncing ? "正在接收录音" : "下次同步时继续接收"
                    return missing !== "" ? state + "\n" + missing : state
                }
                font.family: Paper.sansFamily
                font.pixelSize: Paper.bodySize
                lineHeight: 1.2
                color: Paper.softInkColor
                wrapMode: Text.Wrap
                Layout.fillWidth: true
            }
        }

        Flow {
            spacing: 10
            Layout.fillWidth: true
            PaperButton {
                objectName: "exportButton"
                text: "导出音频"
                iconName: "document-send"
                iconFallback: "share"
                enabled: detail.complete && detail.bound && detail.actions.exportingID === ""
                onClicked: detail.shell.chooseExportFile(detail.recordID, detail.entry.exportName || "")
            }
            PaperButton {
                objectName: "revealButton"
                // The export's own button stands in for it meanwhile: one such name at a time.
                visible: detail.folder !== "" && !detail.exported
                text: "在文件管理器中显示"
                iconName: "folder"
                iconFallback: "folder"
                onClicked: detail.shell.reveal(detail.folder)
            }
        }

        ColumnLayout {
            objectName: "exportProgress"
            visible: detail.bound && detail.recordID !== "" && detail.actions.exportingID === detail.recordID
            spacing: 6
            Layout.fillWidth: true
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "正在准备音频"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.calloutSize
                color: Paper.softInkColor
            }
            ProgressBar {
                from: 0
                to: 1.0
                value: detail.bound ? detail.actions.exportProgress : 0
                Layout.fillWidth: true
                Accessible.name: "正在准备音频"
            }
        }

        ColumnLayout {
            objectName: "exportDone"
            visible: detail.exported
            spacing: 8
            Layout.fillWidth: true
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                objectName: "exportDoneText"
                text: "已导出到 " + detail.exportedPath
                font.family: Paper.sansFamily
                font.pixelSize: Paper.calloutSize
                color: Paper.inkColor
                wrapMode: Text.WrapAnywhere
                Layout.fillWidth: true
            }
            Flow {
                spacing: 10
                Layout.fillWidth: true
                PaperButton {
                    objectName: "exportRevealButton"
                    text: "在文件管理器中显示"
                    iconName: "folder"
                    iconFallback: "folder"
                    onClicked: detail.shell.reveal(detail.exportedPath)
                }
                PaperButton {
                    objectName: "shareButton"
                    text: "分享音频"
                    iconName: "emblem-shared"
                    iconFallback: "share"
                    onClicked: {
                        detail.shell.shareFile(detail.actions.exportURL)
                        shareNotice.visible = true
                        shareNoticeTimer.restart()
                    }
                }
            }
            // What sharing did, for a few seconds: the file is on the clipboard.
            Text {
                id: shareNotice
                objectName: "shareNotice"
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                visible: false
                text: "音频文件已复制到剪贴板，可以粘贴到聊天、邮件或文件夹中。"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.calloutSize
                color: Paper.softInkColor
                wrapMode: Text.Wrap
                Layout.fillWidth: true
                Timer { id: shareNoticeTimer; interval: 6000; onTriggered: shareNotice.visible = false }
                Connections {
                    target: detail
                    function onRecordIDChanged() { shareNotice.visible = false }
                }
            }
        }

        PaperButton {
            objectName: "releaseButton"
            visible: detail.complete
            text: "释放电脑副本"
            onClicked: detail.releaseRequested()
        }

        RecordingPlayerView {
            id: player
            objectName: "player"
            visible: !detail.copying && !detail.released && detail.complete
            playback: detail.playback
            recordingID: detail.recordID
            reaction: detail.playerReaction
            onReactionChanged: detail.playerReaction = reaction
            Layout.fillWidth: true
        }

        PaperCard {
            folded: true
            Layout.fillWidth: true
            implicitHeight: briefColumn.implicitHeight + 2 * padding
            ColumnLayout {
                id: briefColumn
                width: parent.width
                spacing: 14
                PaperCompanionHeading {
                    title: "整理成一份简报"
                    subtitle: "选好应用，再交给 AI 整理。"
                    Layout.fillWidth: true
                }
                PaperButton {
                    objectName: "briefConnectButton"
                    prominent: true
                    text: "连接 AI"
                    iconName: ""
                    iconFallback: "sparkles"
                    onClicked: detail.connectRequested()
                }
            }
        }
    }
}

import QtQuick
import Sonvella.Desktop

// Stands in for LibraryViewModel and its parts: the published values the views read, and one log
// of the operations they call.
LibraryViewModel {
    id: library
    property ListModel recordings: ListModel {}
    property bool loading: false
    property string message: ""
    property RecordingPlayback playback: StubPlayback {}
    property var calls: []

    property LibraryReceiving receiving: LibraryReceiving {
        property bool syncing: false
        property string cloudStatus: "尚未开启 iCloud"
        property bool cloudEnabled: false
        property bool signingIn: false
        property var receiveFailures: []
        property string switchText: "自动接收 iCloud 录音"
        property string savedText: "已存 iCloud"
        property string emptyText: "在手表上开始录音。开启 iCloud 接收后，就能在这里回听。"
        property string releaseText: "这段录音的音频文件会从这台电脑删除，iCloud 中的完整备份保留，随时可以再下载到本机。"
        property string signInText: "登录 iCloud"
        function startSync() { library.record("sync") }
        function completeSignIn(link) { library.record("completeSignIn " + link) }
    }
    property RecordingActions actions: RecordingActions {
        property string copyOperationID: ""
        property string exportingID: ""
        property real exportProgress: 0
        property url exportURL
        property string exportedID: ""
        function releaseLocalCopy(id) { library.record("release " + id) }
        function downloadLocalCopy(id) { library.record("download " + id) }
        function exportRecording(id) { library.record("export " + id) }
    }
    property RecordingSelection selection: RecordingSelection {
        property string selectedID: ""
    }
    property LibraryTranscripts transcripts: LibraryTranscripts {
        property bool backgroundEnabled: true
        property string todayText: ""
    }

    function record(call) { calls = calls.concat([call]) }
    function refresh() { record("refresh") }
}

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

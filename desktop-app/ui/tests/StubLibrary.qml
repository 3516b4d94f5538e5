import QtQuick

// Stands in for LibraryViewModel: the published values the views read, and a log of the
// operations they call.
QtObject {
    property ListModel recordings: ListModel {}
    property bool loading: false
    property bool syncing: false
    property string cloudStatus: "尚未开启 iCloud"
    property string message: ""
    property string copyOperationID: ""
    property string exportingID: ""
    property real exportProgress: 0
    property url exportURL
    property string exportedID: ""
    property string selectedID: ""
    property bool cloudEnabled: false
    property bool signingIn: false
    property var receiveFailures: []
    property var playback: StubPlayback {}
    property var calls: []

    function record(call) { calls = calls.concat([call]) }
    function startSync() { record("sync") }
    function refresh() { record("refresh") }
    function releaseLocalCopy(id) { record("release " + id) }
    function downloadLocalCopy(id) { record("download " + id) }
    function exportRecording(id) { record("export " + id) }
    function completeSignIn(link) { record("completeSignIn " + link) }
}

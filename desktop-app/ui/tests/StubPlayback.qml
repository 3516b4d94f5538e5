import QtQuick
import Sonvella.Desktop

// Stands in for RecordingPlayback.
RecordingPlayback {
    property string recordingID: ""
    property bool isPlaying: false
    property bool isLoading: false
    property real position: 0
    property real duration: 0
    property string error: ""
    property real rate: 1
    property var rates: [1, 1.25, 1.5, 2]
    property var calls: []

    function togglePlay() { calls = calls.concat(["toggle"]); isPlaying = !isPlaying }
    function seek(t) { calls = calls.concat(["seek " + t]) }
}

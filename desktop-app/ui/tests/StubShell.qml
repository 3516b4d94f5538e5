import QtQuick
import Sonvella.Desktop

// Stands in for the desktop shell; setup models come from `setupComponent`.
DesktopShell {
    property bool loginEnabled: false
    property bool signInAvailable: false
    property var calls: []
    property Component setupComponent: Component { StubSetup {} }

    function record(call) { calls = calls.concat([call]) }
    function recordFolder(id) { return "/library/" + id }
    function reveal(path) { record("reveal " + path) }
    function shareFile(file) { record("share " + file) }
    function openHelp() { record("help") }
    function openPrivacy() { record("privacy") }
    function createSetupModel(ids) { return setupComponent.createObject(null, { selectedIDs: ids }) }
    function signIn() { record("signIn") }
    function chooseExportFile(id, name) { record("chooseExport " + id + " " + name) }
    function fitWindow(window, over) { record("fitWindow") }
}

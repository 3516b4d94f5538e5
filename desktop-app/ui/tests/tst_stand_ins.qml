import QtQuick
import QtTest
import Sonvella.Desktop

// The stubs the view tests run against declare only what the real classes have.
TestCase {
    name: "StandIns"

    function test_stubsMatchTheRealClasses_data() {
        return ["StubLibrary", "StubPlayback", "StubSetup", "StubShell"].map(function (stub) {
            return { tag: stub, file: stub + ".qml" }
        })
    }

    function test_stubsMatchTheRealClasses(data) {
        const component = Qt.createComponent(data.file)
        compare(component.status, Component.Ready, component.errorString())
        const stub = createTemporaryObject(component, null)
        verify(stub)
        compare(StandInCheck.missing(stub), [])
    }
}

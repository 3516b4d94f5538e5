import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A header that shows or hides the content under it.
ColumnLayout {
    id: group
    property string title
    property bool expanded: false
    default property alias content: body.data
    spacing: 8

    AbstractButton {
        id: header
        objectName: "disclosureHeader"
        text: group.title
        Layout.fillWidth: true
        implicitHeight: 36
        Accessible.role: Accessible.Button
        Accessible.name: group.title
        Accessible.checkable: true
        Accessible.checked: group.expanded
        onClicked: group.expanded = !group.expanded
        contentItem: RowLayout {
            spacing: 8
            Image {
                source: Paper.icon(group.expanded ? "chevron-down" : "chevron-right")
                sourceSize: Qt.size(14, 14)
                Accessible.ignored: true
            }
            Text {
                text: group.title
                font.family: Paper.sansFamily
                font.pixelSize: Paper.bodySize
                color: Paper.inkColor
                Layout.fillWidth: true
            }
        }
        background: Item { FocusRing { shown: header.visualFocus; radius: 8 } }
    }
    Item {
        id: body
        visible: group.expanded
        Layout.fillWidth: true
        implicitHeight: childrenRect.height
    }
}

import QtQuick
import QtQuick.Layouts

// The companion beside a serif title and an optional subtitle.
RowLayout {
    id: heading
    property string title
    property string subtitle
    property string pose: "idle"
    property int reaction: 0
    spacing: 16

    PaperCompanionView {
        size: 64
        pose: heading.pose
        reaction: heading.reaction
        // Top, not centred: a row first laid out while its texts wrapped narrow kept a centred
        // figure below the heading once it shrank, which left a gap where the figure belongs.
        Layout.alignment: Qt.AlignTop
    }
    ColumnLayout {
        spacing: 4
        Layout.fillWidth: true
        Layout.alignment: Qt.AlignTop
        Layout.topMargin: 6
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: heading.title
            font.family: Paper.serifFamily
            font.pixelSize: Paper.title3Size
            font.weight: Font.DemiBold
            color: Paper.inkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: heading.subtitle !== ""
            text: heading.subtitle
            font.family: Paper.sansFamily
            font.pixelSize: Paper.calloutSize
            color: Paper.softInkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }
}

import QtQuick
import QtQuick.Layouts

// One recording in the sidebar list, read by assistive technology as one element. The list keeps
// keyboard focus on its current row, which shows the focus ring.
Item {
    id: row
    property string title             // what assistive technology reads: the date and time when untitled
    property string shownTitle: title  // what the row shows under its day's header
    property string localTime
    property real totalDuration: 0
    property string statusLine
    property bool complete: false
    property string transcript        // "ready", "waiting" or empty
    property string transcriptText
    property bool selected: false
    signal clicked()

    implicitHeight: card.implicitHeight + 8
    Accessible.role: Accessible.ListItem
    Accessible.name: title + "，" + Paper.formatTime(totalDuration) + "，" + statusLine
                     + (transcriptText !== "" ? "，" + transcriptText : "")
    Accessible.selected: selected
    Accessible.focusable: true
    Accessible.focused: activeFocus
    Accessible.onPressAction: row.clicked()

    PaperCard {
        id: card
        anchors.fill: parent
        anchors.topMargin: 4
        anchors.bottomMargin: 4
        selected: row.selected
        padding: 0
        implicitHeight: content.implicitHeight + 22

        FocusRing { shown: row.activeFocus; radius: 16; gap: 2 }
        Rectangle {
            // A small accent marks the selection beside the stronger outline.
            visible: row.selected
            x: 0; y: 12; width: 3; height: parent.height - 24; radius: 1.5
            color: Paper.accentColor
        }
        RowLayout {
            id: content
            anchors.fill: parent
            anchors.leftMargin: 12
            anchors.rightMargin: 12
            anchors.topMargin: 11
            anchors.bottomMargin: 11
            spacing: 10
            Image {
                source: Paper.icon(row.complete ? "waveform" : "arrow-down-circle")
                sourceSize: Qt.size(22, 22)
                Layout.preferredWidth: 26
                fillMode: Image.Pad
                Accessible.ignored: true
            }
            ColumnLayout {
                spacing: 4
                Layout.fillWidth: true
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text {
                        objectName: "rowTitle"
                        text: row.shownTitle
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.headlineSize
                        font.weight: Font.DemiBold
                        color: Paper.inkColor
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.ignored: true
                    }
                    Text {
                        objectName: "rowTime"
                        text: row.localTime
                        font.family: Paper.monoFamily
                        font.pixelSize: Paper.captionSize
                        color: Paper.softInkColor
                        Accessible.ignored: true
                    }
                }
                RowLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text {
                        text: Paper.formatTime(row.totalDuration)
                        font.family: Paper.monoFamily
                        font.pixelSize: Paper.captionSize
                        color: Paper.softInkColor
                        Accessible.ignored: true
                    }
                    Text {
                        text: row.statusLine
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.captionSize
                        color: Paper.softInkColor
                        elide: Text.ElideRight
                        Layout.fillWidth: true
                        Accessible.ignored: true
                    }
                    // Quiet: a small page with lines once the transcript is ready, a faint dashed
                    // one while it waits.
                    Image {
                        objectName: "transcriptMark"
                        visible: row.transcript !== ""
                        source: Paper.icon(row.transcript === "ready" ? "transcript" : "transcript-pending")
                        sourceSize: Qt.size(14, 14)
                        opacity: row.transcript === "ready" ? 0.9 : 0.7
                        Accessible.ignored: true
                    }
                }
            }
        }
    }
    MouseArea {
        anchors.fill: parent
        onClicked: row.clicked()
    }
}

import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Sonvella.Desktop

// The left column: heading, search and the recordings grouped by local day. The switches below it
// are the window's footer, which comes last in the keyboard order.
Rectangle {
    id: sidebar
    property LibraryViewModel library
    property DesktopShell shell
    property string selection
    property int selectionReaction: 0
    property alias search: searchField.text
    property alias searchModel: filtered
    property alias searchField: searchField
    property alias list: list
    property real footerHeight: 0
    signal selected(string id)
    // Enter or Space on a row: the detail takes the keyboard.
    signal opened()

    // The list's current row follows the selection wherever it comes from (a click, a link, the
    // keyboard) and is scrolled into view.
    function followSelection() {
        const row = filtered.rowOf(selection)
        // A selection the search hides leaves no row under the keyboard.
        list.currentIndex = row
        if (row < 0)
            return
        list.positionViewAtIndex(row, ListView.Contain)
    }
    onSelectionChanged: followSelection()
    Connections {
        target: filtered
        function onRevisionChanged() { sidebar.followSelection() }
        function onSearchChanged() { sidebar.followSelection() }
    }

    // Moves the selection by `step` rows of the list, clamped to its ends.
    function moveSelection(step) {
        if (list.count === 0)
            return
        const from = list.currentIndex < 0 ? (step > 0 ? -1 : list.count) : list.currentIndex
        const to = Math.max(0, Math.min(list.count - 1, from + step))
        list.currentIndex = to
        list.positionViewAtIndex(to, ListView.Contain)
        sidebar.selected(filtered.idAt(to))
    }
    // Rows a page of the list holds, at least one.
    function pageRows() {
        const item = list.itemAtIndex(Math.max(0, list.currentIndex))
        return Math.max(1, Math.floor(list.height / (item ? item.height : 80)) - 1)
    }

    color: Paper.paperColor

    RecordingSearchModel {
        id: filtered
        sourceModel: sidebar.library ? sidebar.library.recordings : null
        search: searchField.text
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 16
        anchors.rightMargin: 16
        anchors.topMargin: 16
        anchors.bottomMargin: sidebar.footerHeight
        spacing: 12

        RowLayout {
            spacing: 12
            PaperCompanionView {
                size: 54
                reaction: sidebar.selectionReaction
            }
            ColumnLayout {
                spacing: 2
                Layout.fillWidth: true
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    text: "今天的声音"
                    font.family: Paper.serifFamily
                    font.pixelSize: Paper.titleSize
                    font.weight: Font.DemiBold
                    color: Paper.inkColor
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    objectName: "countLine"
                    text: filtered.totalCount + " 段录音"
                    font.family: Paper.sansFamily
                    font.pixelSize: Paper.calloutSize
                    color: Paper.softInkColor
                }
            }
        }

        TextField {
            id: searchField
            objectName: "searchField"
            placeholderText: "查找录音"
            font.family: Paper.sansFamily
            font.pixelSize: Paper.bodySize
            color: Paper.inkColor
            placeholderTextColor: Paper.softInkColor
            leftPadding: 34
            rightPadding: clearSearch.visible ? 36 : 10
            Layout.fillWidth: true
            Accessible.name: "查找录音"
            // Down goes into the list: a search chooses its first match, otherwise the keyboard
            // lands on the selection, or the first row when nothing is chosen.
            Keys.onDownPressed: {
                list.forceActiveFocus(Qt.TabFocusReason)
                if (text !== "" || list.currentIndex < 0) {
                    list.currentIndex = -1
                    sidebar.moveSelection(1)
                }
            }
            Keys.onEscapePressed: (event) => { event.accepted = text !== ""; text = "" }
            background: Rectangle {
                implicitHeight: 38
                radius: 10
                color: Paper.cardColor
                border.width: searchField.activeFocus ? 1.5 : 1
                border.color: searchField.activeFocus ? Paper.accentColor : Paper.ruleColor
                Image {
                    x: 10
                    anchors.verticalCenter: parent.verticalCenter
                    source: Paper.icon("search")
                    sourceSize: Qt.size(16, 16)
                    Accessible.ignored: true
                }
            }
            PaperButton {
                id: clearSearch
                objectName: "clearSearch"
                visible: searchField.text !== ""
                text: "清除搜索"
                display: AbstractButton.IconOnly
                iconName: "edit-clear"
                iconFallback: "xmark"
                icon.width: 14; icon.height: 14
                implicitWidth: 28
                implicitHeight: 28
                leftPadding: 0; rightPadding: 0; topPadding: 0; bottomPadding: 0
                focusPolicy: Qt.NoFocus
                anchors.right: parent.right
                anchors.rightMargin: 5
                anchors.verticalCenter: parent.verticalCenter
                background: Rectangle { radius: 14; color: clearSearch.hovered ? Paper.ruleColor : "transparent" }
                onClicked: { searchField.text = ""; searchField.forceActiveFocus() }
            }
        }

        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            objectName: "emptyList"
            visible: filtered.totalCount === 0 || list.count === 0
            text: filtered.totalCount === 0 ? "还没有录音" : "没有找到录音"
            font.family: Paper.sansFamily
            font.pixelSize: Paper.bodySize
            color: Paper.softInkColor
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            Layout.fillWidth: true
            Layout.fillHeight: true
        }

        ListView {
            id: list
            objectName: "recordingList"
            model: filtered
            clip: true
            spacing: 0
            boundsBehavior: Flickable.StopAtBounds
            Layout.fillWidth: true
            Layout.fillHeight: true
            visible: filtered.totalCount > 0 && count > 0
            Accessible.role: Accessible.List
            Accessible.name: "录音"
            activeFocusOnTab: true
            keyNavigationEnabled: false  // the keys below move the selection, not only the current row
            currentIndex: -1
            highlightFollowsCurrentItem: false
            ScrollBar.vertical: ScrollBar { Accessible.name: "录音列表滚动条" }
            // Entered with nothing chosen, the list itself shows where the keyboard is.
            FocusRing { parent: list; shown: list.activeFocus && list.currentIndex < 0; radius: 12; gap: 0 }
            Keys.onPressed: (event) => {
                const steps = { [Qt.Key_Up]: -1, [Qt.Key_Down]: 1, [Qt.Key_Home]: -list.count, [Qt.Key_End]: list.count,
                                [Qt.Key_PageUp]: -sidebar.pageRows(), [Qt.Key_PageDown]: sidebar.pageRows() }
                if (event.modifiers & (Qt.ControlModifier | Qt.AltModifier))
                    return
                if (steps[event.key] !== undefined) {
                    sidebar.moveSelection(steps[event.key])
                    event.accepted = true
                } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
                    if (list.currentIndex >= 0) {
                        sidebar.selected(filtered.idAt(list.currentIndex))
                        sidebar.opened()
                    }
                    event.accepted = true
                }
            }
            section.property: "dayTitle"
            section.criteria: ViewSection.FullString
            section.delegate: Text {
                required property string section
                width: ListView.view.width
                topPadding: 10
                bottomPadding: 2
                leftPadding: 4
                text: section
                font.family: Paper.sansFamily
                font.pixelSize: Paper.calloutSize
                font.weight: Font.DemiBold
                color: Paper.softInkColor
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            delegate: RecordingRow {
                required property var model
                required property int index
                width: ListView.view.width - 6
                focus: ListView.isCurrentItem
                title: model.displayTitle
                shownTitle: model.rowTitle !== undefined ? model.rowTitle : model.displayTitle
                localTime: model.localTime !== undefined ? model.localTime : ""
                totalDuration: model.totalDuration
                statusLine: model.statusLine
                complete: model.isCompleteLocally
                transcript: model.transcript !== undefined ? model.transcript : ""
                transcriptText: model.transcriptText !== undefined ? model.transcriptText : ""
                selected: sidebar.selection === model.id
                onClicked: {
                    list.currentIndex = index
                    sidebar.selected(model.id)
                }
            }
        }

    }
}

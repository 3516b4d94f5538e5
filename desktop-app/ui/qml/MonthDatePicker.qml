import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A date-only picker: the chosen day on a button that opens a month grid. Days with recordings
// carry a dot; days after `latest` cannot be chosen. By keyboard: the arrows move the day, Page Up
// and Page Down the month, Home and End to the month's ends, Enter or Space chooses, Escape
// closes; the day under the keyboard carries the focus ring and its full name.
Item {
    id: picker
    property date selectedDate: new Date()
    property string label
    property var markedDays: []         // "yyyy-MM-dd" of the days that have recordings
    property date latest: new Date()    // the last day that can be chosen
    property int shownYear: selectedDate.getFullYear()
    property int shownMonth: selectedDate.getMonth()
    // The day the keyboard is on, shown in the grid.
    property date cursorDate: selectedDate
    readonly property alias popupOpen: popup.opened
    readonly property alias button: button
    signal picked(date day)

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    function dayText(day) {
        return Qt.formatDate(day, "yyyy-MM-dd")
    }
    // What a screen reader says for a day: the date in words and whether it has recordings.
    function dayName(day) {
        const key = dayText(day)
        return Qt.formatDate(day, "yyyy年M月d日") + "，" + (markedDays.indexOf(key) >= 0 ? "有录音" : "没有录音")
               + (key > dayText(latest) ? "，不可选" : "")
    }
    function stepMonth(delta) {
        var m = shownMonth + delta
        shownYear += Math.floor(m / 12)
        shownMonth = ((m % 12) + 12) % 12
    }
    // Puts the keyboard on `day`, never past `latest`, and shows its month.
    function moveCursor(day) {
        const last = new Date(latest.getFullYear(), latest.getMonth(), latest.getDate())
        cursorDate = day > last ? last : day
        shownYear = cursorDate.getFullYear()
        shownMonth = cursorDate.getMonth()
        Qt.callLater(focusCursor)
    }
    function moveByDays(days) {
        moveCursor(new Date(cursorDate.getFullYear(), cursorDate.getMonth(), cursorDate.getDate() + days))
    }
    function moveByMonths(months) {
        const first = new Date(cursorDate.getFullYear(), cursorDate.getMonth() + months, 1)
        const length = new Date(first.getFullYear(), first.getMonth() + 1, 0).getDate()
        moveCursor(new Date(first.getFullYear(), first.getMonth(), Math.min(cursorDate.getDate(), length)))
    }
    function focusCursor() {
        if (!popup.opened)
            return
        const cell = cellOf(cursorDate)
        if (cell)
            cell.forceActiveFocus(Qt.OtherFocusReason)
    }
    function cellOf(day) {
        const key = dayText(day)
        const cells = grid.contentItem ? grid.contentItem.children : []
        for (let i = 0; i < cells.length; ++i)
            if (cells[i].dayKey === key && cells[i].inMonth)
                return cells[i]
        return null
    }
    function choose(day) {
        if (dayText(day) > dayText(latest))
            return
        selectedDate = day
        picked(day)
        popup.close()
    }
    function handleKey(event) {
        const days = { [Qt.Key_Left]: -1, [Qt.Key_Right]: 1, [Qt.Key_Up]: -7, [Qt.Key_Down]: 7 }
        if (days[event.key] !== undefined) {
            moveByDays(days[event.key])
        } else if (event.key === Qt.Key_PageUp || event.key === Qt.Key_PageDown) {
            moveByMonths(event.key === Qt.Key_PageUp ? -1 : 1)
        } else if (event.key === Qt.Key_Home) {
            moveCursor(new Date(cursorDate.getFullYear(), cursorDate.getMonth(), 1))
        } else if (event.key === Qt.Key_End) {
            moveCursor(new Date(cursorDate.getFullYear(), cursorDate.getMonth() + 1, 0))
        } else if (event.key === Qt.Key_Return || event.key === Qt.Key_Enter || event.key === Qt.Key_Space) {
            choose(cursorDate)
        } else {
            return
        }
        event.accepted = true
    }

    PaperButton {
        id: button
        objectName: "dateButton"
        text: picker.dayText(picker.selectedDate)
        iconFallback: "calendar"
        Accessible.name: picker.label + " " + text
        onClicked: {
            picker.cursorDate = picker.selectedDate
            picker.shownYear = picker.selectedDate.getFullYear()
            picker.shownMonth = picker.selectedDate.getMonth()
            popup.open()
        }
    }

    Popup {
        id: popup
        objectName: "datePopup"
        y: button.height + 6
        // Inside the window whatever its size: pushed up over the button rather than cut off.
        margins: 8
        padding: 12
        modal: false
        focus: true
        closePolicy: Popup.CloseOnEscape | Popup.CloseOnPressOutsideParent
        background: PaperCard { padding: 0 }
        onOpened: picker.focusCursor()
        // The keyboard goes back where it came from.
        onClosed: button.forceActiveFocus(Qt.OtherFocusReason)
        contentItem: ColumnLayout {
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                PaperButton {
                    objectName: "previousMonth"
                    text: "上个月"
                    display: AbstractButton.IconOnly
                    iconFallback: "chevron-left"
                    implicitWidth: 44
                    focusPolicy: Qt.NoFocus  // Page Up does it from the grid
                    onClicked: picker.moveByMonths(-1)
                }
                Text {
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                    objectName: "monthTitle"
                    text: picker.shownYear + " 年 " + (picker.shownMonth + 1) + " 月"
                    font.family: Paper.sansFamily
                    font.pixelSize: Paper.headlineSize
                    color: Paper.inkColor
                    horizontalAlignment: Text.AlignHCenter
                    Layout.fillWidth: true
                }
                PaperButton {
                    objectName: "nextMonth"
                    text: "下个月"
                    display: AbstractButton.IconOnly
                    iconFallback: "chevron-right"
                    implicitWidth: 44
                    focusPolicy: Qt.NoFocus
                    onClicked: picker.moveByMonths(1)
                }
            }
            DayOfWeekRow {
                locale: grid.locale
                Layout.fillWidth: true
                Accessible.ignored: true
                delegate: Text {
                    required property string shortName
                    text: shortName
                    font.family: Paper.sansFamily
                    font.pixelSize: Paper.captionSize
                    color: Paper.softInkColor
                    horizontalAlignment: Text.AlignHCenter
                }
            }
            MonthGrid {
                id: grid
                objectName: "monthGrid"
                month: picker.shownMonth
                year: picker.shownYear
                locale: Qt.locale("zh_CN")
                Layout.fillWidth: true
                implicitWidth: 7 * 40
                Accessible.name: picker.label
                delegate: Rectangle {
                    id: cell
                    required property var model
                    readonly property bool chosen: model.year === picker.selectedDate.getFullYear()
                                                   && model.month === picker.selectedDate.getMonth()
                                                   && model.day === picker.selectedDate.getDate()
                    readonly property string dayKey: Qt.formatDate(model.date, "yyyy-MM-dd")
                    readonly property bool inMonth: model.month === grid.month
                    readonly property bool future: dayKey > Qt.formatDate(picker.latest, "yyyy-MM-dd")
                    readonly property bool marked: picker.markedDays.indexOf(dayKey) >= 0
                    objectName: "day-" + dayKey
                    implicitWidth: 40
                    implicitHeight: 34
                    radius: 8
                    color: chosen ? Paper.inkColor : "transparent"
                    opacity: future ? 0.25 : inMonth ? 1 : 0.35
                    // A future day says so and takes no focus.
                    enabled: !future
                    Keys.onPressed: (event) => picker.handleKey(event)
                    Accessible.role: Accessible.Button
                    Accessible.name: picker.dayName(model.date)
                    Accessible.focusable: true
                    Accessible.focused: activeFocus
                    Accessible.selected: chosen
                    Accessible.onPressAction: picker.choose(model.date)
                    FocusRing { shown: cell.activeFocus; gap: 1 }
                    Text {
                        anchors.centerIn: parent
                        anchors.verticalCenterOffset: -2
                        text: parent.model.day
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.bodySize
                        color: parent.chosen ? Paper.paperColor : Paper.inkColor
                        Accessible.ignored: true
                    }
                    Rectangle {
                        objectName: "dayMark"
                        visible: parent.marked
                        width: 4; height: 4; radius: 2
                        anchors.horizontalCenter: parent.horizontalCenter
                        anchors.bottom: parent.bottom
                        anchors.bottomMargin: 4
                        color: parent.chosen ? Paper.paperColor : Paper.accentColor
                    }
                }
                onClicked: (day) => picker.choose(day)
            }
        }
    }
}

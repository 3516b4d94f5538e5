import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts

// A date-only picker: the chosen day on a button that opens a month grid. Days with recordings
// carry a dot; days after `latest` cannot be chosen.
Item {
    id: picker
    property date selectedDate: new Date()
    property string label
    property var markedDays: []         // "yyyy-MM-dd" of the days that have recordings
    property date latest: new Date()    // the last day that can be chosen
    property int shownYear: selectedDate.getFullYear()
    property int shownMonth: selectedDate.getMonth()
    readonly property alias popupOpen: popup.opened
    signal picked(date day)

    implicitWidth: button.implicitWidth
    implicitHeight: button.implicitHeight

    function dayText(day) {
        return Qt.formatDate(day, "yyyy-MM-dd")
    }
    function stepMonth(delta) {
        var m = shownMonth + delta
        shownYear += Math.floor(m / 12)
        shownMonth = ((m % 12) + 12) % 12
    }

    PaperButton {
        id: button
        objectName: "dateButton"
        text: picker.dayText(picker.selectedDate)
        iconFallback: "calendar"
        Accessible.name: picker.label + " " + text
        onClicked: {
            picker.shownYear = picker.selectedDate.getFullYear()
            picker.shownMonth = picker.selectedDate.getMonth()
            popup.open()
        }
    }

    Popup {
        id: popup
        y: button.height + 6
        padding: 12
        modal: false
        focus: true
        background: PaperCard { padding: 0 }
        contentItem: ColumnLayout {
            spacing: 6
            RowLayout {
                Layout.fillWidth: true
                PaperButton {
                    text: "上个月"
                    display: AbstractButton.IconOnly
                    iconFallback: "chevron-left"
                    implicitWidth: 44
                    onClicked: picker.stepMonth(-1)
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
                    text: "下个月"
                    display: AbstractButton.IconOnly
                    iconFallback: "chevron-right"
                    implicitWidth: 44
                    onClicked: picker.stepMonth(1)
                }
            }
            DayOfWeekRow {
                locale: grid.locale
                Layout.fillWidth: true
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
                delegate: Rectangle {
                    required property var model
                    readonly property bool chosen: model.year === picker.selectedDate.getFullYear()
                                                   && model.month === picker.selectedDate.getMonth()
                                                   && model.day === picker.selectedDate.getDate()
                    readonly property string dayKey: Qt.formatDate(model.date, "yyyy-MM-dd")
                    readonly property bool future: dayKey > Qt.formatDate(picker.latest, "yyyy-MM-dd")
                    readonly property bool marked: picker.markedDays.indexOf(dayKey) >= 0
                    objectName: "day-" + dayKey
                    implicitWidth: 40
                    implicitHeight: 34
                    radius: 8
                    color: chosen ? Paper.inkColor : "transparent"
                    opacity: future ? 0.25 : model.month === grid.month ? 1 : 0.35
                    Accessible.role: Accessible.Button
                    Accessible.name: dayKey + (marked ? " 有录音" : "")
                    Text {
                        anchors.centerIn: parent
                        anchors.verticalCenterOffset: -2
                        text: parent.model.day
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.bodySize
                        color: parent.chosen ? Paper.paperColor : Paper.inkColor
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
                onClicked: (day) => {
                    if (Qt.formatDate(day, "yyyy-MM-dd") > Qt.formatDate(picker.latest, "yyyy-MM-dd"))
                        return
                    picker.selectedDate = day
                    picker.picked(day)
                    popup.close()
                }
            }
        }
    }
}

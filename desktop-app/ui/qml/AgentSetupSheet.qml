import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Window
import Sonvella.Desktop

// The sheet "连接 AI", its own dialog window: 640 by 640 where the screen has room, smaller and
// scrolling where it has not, and resizable. Renders the setup model's state; every action is the
// model's.
Window {
    id: sheet
    property AgentSetupModel model  // fresh for each opening
    property LibraryTranscripts transcripts  // the library's transcripts made ahead
    property var recordingDays: []   // "yyyy-MM-dd" of every recording's local day
    property var grantedDays: []     // the same for the recordings a selection grant covers
    readonly property bool dayOutsideGrant: model !== null && model !== undefined && !model.wholeLibrary
        && grantedDays.indexOf(Qt.formatDate(model.briefDate, "yyyy-MM-dd")) < 0
    signal done()

    title: "连接 AI"
    width: 640
    height: 640
    minimumWidth: 420
    minimumHeight: 320
    modality: Qt.WindowModal
    flags: Qt.Dialog
    color: Paper.paperColor
    visible: true
    onClosing: sheet.done()
    Shortcut {
        sequence: "Escape"
        // The same way out as the window's close button; an open popup closes first.
        enabled: !datePicker.popupOpen && !clientPicker.popup.visible
        onActivated: sheet.close()
    }
    // The keyboard's control is always in sight.
    onActiveFocusItemChanged: Paper.reveal(scroll.contentItem, activeFocusItem)

    readonly property bool hasGuide: model ? model.generated !== "" : false
    // Where the last notice belongs: beside the buttons that caused it ("access", "guide", "model").
    property string noticePlace: "access"

    // The sheet's notice, shown where `place` names.
    component Notice: RowLayout {
        property string place
        objectName: "noticeRow"
        visible: sheet.model && sheet.model.notice !== "" && sheet.noticePlace === place
        spacing: 8
        Layout.fillWidth: true
        Image {
            objectName: "noticeIcon"
            property string iconName: sheet.model && sheet.model.noticeIsCopied ? "checkmark-circle" : "info-circle"
            source: Paper.icon(iconName)
            sourceSize: Qt.size(16, 16)
            Accessible.ignored: true
        }
        Text {
            objectName: "noticeText"
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            text: sheet.model ? sheet.model.notice : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.calloutSize
            color: Paper.softInkColor
            wrapMode: Text.Wrap
            Layout.fillWidth: true
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "连接 AI"
                font.family: Paper.serifFamily
                font.pixelSize: Paper.title3Size
                font.weight: Font.DemiBold
                color: Paper.inkColor
                Layout.fillWidth: true
            }
            PaperButton {
                objectName: "doneButton"
                text: "完成"
                onClicked: sheet.done()
            }
        }
        Rectangle { height: 1; color: Paper.ruleColor; Layout.fillWidth: true }

        ScrollView {
            id: scroll
            Layout.fillWidth: true
            Layout.fillHeight: true
            contentWidth: availableWidth
            clip: true
            ScrollBar.horizontal.policy: ScrollBar.AlwaysOff  // the content takes the width
            ScrollBar.vertical: ScrollBar {
                Accessible.name: "连接 AI 滚动条"
                parent: scroll
                x: parent.width - width
                y: parent.topPadding
                height: parent.availableHeight
            }

            ColumnLayout {
                width: scroll.availableWidth - 40
                x: 20
                spacing: 16

                Item { implicitHeight: 4 }

                PaperCompanionHeading {
                    objectName: "sheetHeading"
                    title: sheet.model ? sheet.model.headingTitle : ""
                    subtitle: sheet.model ? sheet.model.headingSubtitle : ""
                    pose: sheet.model && sheet.model.briefPose ? "brief" : "idle"
                    reaction: sheet.model ? sheet.model.copyReaction : 0
                    Layout.fillWidth: true
                }

                PaperCard {
                    Layout.fillWidth: true
                    implicitHeight: accessColumn.implicitHeight + 2 * padding
                    ColumnLayout {
                        id: accessColumn
                        width: parent.width
                        spacing: 12

                        RowLayout {
                            spacing: 12
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                text: "应用"
                                font.family: Paper.sansFamily
                                font.pixelSize: Paper.bodySize
                                color: Paper.inkColor
                                Layout.preferredWidth: 80
                            }
                            ComboBox {
                                id: clientPicker
                                objectName: "clientPicker"
                                model: sheet.model ? sheet.model.clients : []
                                textRole: "name"
                                valueRole: "id"
                                font.family: Paper.sansFamily
                                font.pixelSize: Paper.bodySize
                                Layout.fillWidth: true
                                Accessible.name: "应用"
                                background: Rectangle {
                                    implicitHeight: 40
                                    radius: 10
                                    color: Paper.cardColor
                                    border.width: clientPicker.visualFocus ? 1.5 : 1
                                    border.color: clientPicker.visualFocus ? Paper.accentColor : Paper.ruleColor
                                }
                                Component.onCompleted: if (sheet.model) currentIndex = indexOfValue(sheet.model.agentID)
                                onActivated: sheet.model.agentID = currentValue
                            }
                        }
                        RowLayout {
                            spacing: 12
                            Text {
                                Accessible.role: Accessible.StaticText
                                Accessible.name: text
                                text: "简报日期"
                                font.family: Paper.sansFamily
                                font.pixelSize: Paper.bodySize
                                color: Paper.inkColor
                                Layout.preferredWidth: 80
                            }
                            MonthDatePicker {
                                id: datePicker
                                objectName: "briefDatePicker"
                                label: "简报日期"
                                selectedDate: sheet.model ? sheet.model.briefDate : new Date()
                                markedDays: sheet.recordingDays
                                onPicked: (day) => sheet.model.briefDate = day
                            }
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            objectName: "dayOutsideGrant"
                            visible: sheet.dayOutsideGrant
                            text: "这一天不在授权范围内：应用只能读到所选的录音。"
                            font.family: Paper.sansFamily
                            font.pixelSize: Paper.calloutSize
                            color: Paper.accentColor
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        PaperSwitch {
                            objectName: "wholeLibrarySwitch"
                            text: "允许读取整个录音库"
                            checked: sheet.model ? sheet.model.wholeLibrary : false
                            onToggled: sheet.model.wholeLibrary = checked
                            Layout.fillWidth: true
                        }
                        Text {
                            Accessible.role: Accessible.StaticText
                            Accessible.name: text
                            objectName: "scopeNote"
                            text: sheet.model ? sheet.model.scopeNote : ""
                            font.family: Paper.sansFamily
                            font.pixelSize: Paper.calloutSize
                            color: Paper.softInkColor
                            wrapMode: Text.Wrap
                            Layout.fillWidth: true
                        }
                        PaperButton {
                            objectName: "generateButton"
                            prominent: true
                            text: "生成连接指引"
                            iconName: "insert-link"
                            iconFallback: "link"
                            enabled: sheet.model ? sheet.model.canGenerate : false
                            onClicked: {
                                sheet.noticePlace = "access"
                                sheet.model.generateGuide()
                            }
                        }
                        Flow {
                            spacing: 10
                            Layout.fillWidth: true
                            PaperButton {
                                objectName: "revokeButton"
                                text: "撤销访问"
                                contentItem: Text {
                                    text: "撤销访问"
                                    font.family: Paper.sansFamily
                                    font.pixelSize: Paper.bodySize
                                    color: "#b3261e"
                                    verticalAlignment: Text.AlignVCenter
                                }
                                enabled: sheet.model ? sheet.model.hasGrant !== false : false
                                onClicked: {
                                    sheet.noticePlace = "access"
                                    sheet.model.revokeAccess()
                                }
                            }
                            PaperButton {
                                objectName: "openSkillButton"
                                text: "打开简报技能"
                                iconName: "folder"
                                iconFallback: "folder"
                                onClicked: sheet.model.openBriefSkill()
                            }
                        }
                        Notice { place: "access" }
                    }
                }

                PaperCard {
                    objectName: "guideCard"
                    visible: sheet.hasGuide
                    folded: true
                    Layout.fillWidth: true
                    implicitHeight: guideColumn.implicitHeight + 2 * padding
                    ColumnLayout {
                        id: guideColumn
                        width: parent.width
                        spacing: 12
                        RowLayout {
                            spacing: 8
                            Image {
                                source: Paper.icon("document")
                                sourceSize: Qt.size(18, 18)
                                Accessible.ignored: true
                            }
                            Text {
                                text: "连接指引"
                                font.family: Paper.sansFamily
                                font.pixelSize: Paper.headlineSize
                                font.weight: Font.DemiBold
                                color: Paper.inkColor
                            }
                        }
                        Flow {
                            spacing: 10
                            Layout.fillWidth: true
                            PaperButton {
                                objectName: "copyGuideButton"
                                text: "复制连接指引"
                                iconName: "edit-copy"
                                iconFallback: "copy"
                                onClicked: {
                                    sheet.noticePlace = "guide"
                                    sheet.model.copyGuide()
                                }
                            }
                            PaperButton {
                                objectName: "copyBriefTaskButton"
                                text: "复制简报任务"
                                iconName: "list-add"
                                iconFallback: "add-text"
                                onClicked: {
                                    sheet.noticePlace = "guide"
                                    sheet.model.copyBriefTask()
                                }
                            }
                        }
                        Notice { place: "guide" }
                        DisclosureGroup {
                            objectName: "guideDisclosure"
                            title: "查看连接指引"
                            Layout.fillWidth: true
                            TextEdit {
                                objectName: "guideText"
                                width: parent.width
                                text: sheet.model ? sheet.model.generated : ""
                                readOnly: true
                                selectByMouse: true
                                wrapMode: TextEdit.WrapAnywhere
                                font.family: Paper.monoFamily
                                font.pixelSize: Paper.captionSize
                                color: Paper.inkColor
                                selectionColor: Paper.accentColor
                                Accessible.name: "连接指引"
                            }
                        }
                    }
                }

                ColumnLayout {
                    spacing: 8
                    Layout.fillWidth: true
                    Text {
                        text: "本机音频处理"
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.headlineSize
                        font.weight: Font.DemiBold
                        color: Paper.inkColor
                    }
                    Text {
                        objectName: "modelStatus"
                        text: sheet.model ? sheet.model.preparation.modelStatus : ""
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.captionSize
                        color: Paper.softInkColor
                        wrapMode: Text.Wrap
                        Layout.fillWidth: true
                    }
                    RowLayout {
                        spacing: 10
                        PaperButton {
                            objectName: "prepareButton"
                            text: sheet.model && sheet.model.preparation.preparing ? "正在准备…" : "准备模型"
                            enabled: sheet.model ? !sheet.model.preparation.preparing : false
                            onClicked: {
                                sheet.noticePlace = "model"
                                sheet.model.prepareModel()
                            }
                        }
                        BusyIndicator {
                            visible: sheet.model ? sheet.model.preparation.preparing : false
                            running: visible
                            implicitWidth: 24
                            implicitHeight: 24
                        }
                    }
                    Notice { place: "model" }
                    PaperSwitch {
                        objectName: "backgroundTranscriptionSwitch"
                        text: "空闲时在本机预先转写新录音"
                        checked: sheet.transcripts ? sheet.transcripts.backgroundEnabled : false
                        enabled: sheet.transcripts !== null && sheet.transcripts !== undefined
                        onToggled: sheet.transcripts.backgroundEnabled = checked
                        Accessible.description: backgroundCost.text
                        Layout.fillWidth: true
                        Layout.topMargin: 4
                    }
                    Text {
                        id: backgroundCost
                        objectName: "backgroundTranscriptionCost"
                        Accessible.role: Accessible.StaticText
                        Accessible.name: text
                        text: "使用空闲的处理器，接通电源时进行"
                        font.family: Paper.sansFamily
                        font.pixelSize: Paper.captionSize
                        color: Paper.softInkColor
                        wrapMode: Text.Wrap
                        leftPadding: 50  // under the switch's label
                        Layout.fillWidth: true
                        Layout.topMargin: -6
                    }
                }

                Item { implicitHeight: 12 }
            }
        }
    }
}

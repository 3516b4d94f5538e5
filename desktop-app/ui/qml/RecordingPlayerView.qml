import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Sonvella.Desktop

// The player controls of one recording, on a paper card.
PaperCard {
    id: view
    property RecordingPlayback playback
    property string recordingID
    property int reaction: 0
    readonly property alias playButton: playButton
    readonly property bool ready: playback !== null && playback !== undefined && !playback.isLoading
                                  && playback.recordingID === recordingID
    readonly property bool heardToEnd: ready && playback.duration > 0
                                       && playback.position >= playback.duration - 0.1 && !playback.isPlaying
    readonly property string playLabel: ready && playback.isPlaying ? "暂停播放"
                                        : heardToEnd ? "重新播放录音" : "播放录音"

    implicitHeight: column.implicitHeight + 2 * padding
    padding: 20

    ColumnLayout {
        id: column
        width: parent.width
        spacing: 16

        RowLayout {
            visible: !view.ready
            spacing: 10
            Layout.alignment: Qt.AlignHCenter
            BusyIndicator { running: visible; implicitWidth: 28; implicitHeight: 28 }
            Text {
                Accessible.role: Accessible.StaticText
                Accessible.name: text
                text: "正在准备播放"
                font.family: Paper.sansFamily
                font.pixelSize: Paper.bodySize
                color: Paper.softInkColor
            }
        }

        Slider {
            id: slider
            objectName: "positionSlider"
            visible: view.ready
            from: 0
            to: view.ready ? Math.max(view.playback.duration, 1) : 1
            value: view.ready ? view.playback.position : 0
            live: true
            // The range as assistive technology reads it (Qt's accessible value looks for these).
            readonly property real minimumValue: from
            readonly property real maximumValue: to
            onMoved: view.playback.seek(value)
            // Steps of 5 s and 30 s, the ends, and Space for play and pause.
            Keys.onPressed: (event) => {
                if (!view.ready)
                    return
                const position = view.playback.position
                const targets = { [Qt.Key_Left]: position - 5, [Qt.Key_Right]: position + 5,
                                  [Qt.Key_Down]: position - 5, [Qt.Key_Up]: position + 5,
                                  [Qt.Key_PageDown]: position - 30, [Qt.Key_PageUp]: position + 30,
                                  [Qt.Key_Home]: 0, [Qt.Key_End]: view.playback.duration }
                if (targets[event.key] !== undefined) {
                    view.playback.seek(Math.max(0, Math.min(view.playback.duration, targets[event.key])))
                    event.accepted = true
                } else if (event.key === Qt.Key_Space) {
                    playButton.clicked()
                    event.accepted = true
                }
            }
            Layout.fillWidth: true
            Accessible.name: "播放进度"
            Accessible.description: view.ready
                ? Paper.formatTime(view.playback.position) + "，共 " + Paper.formatTime(view.playback.duration) : ""
            background: Rectangle {
                x: slider.leftPadding
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                width: slider.availableWidth
                height: 4
                radius: 2
                color: Paper.ruleColor
                Rectangle {
                    width: slider.visualPosition * parent.width
                    height: parent.height
                    radius: 2
                    color: Paper.inkColor
                }
            }
            handle: Rectangle {
                x: slider.leftPadding + slider.visualPosition * (slider.availableWidth - width)
                y: slider.topPadding + slider.availableHeight / 2 - height / 2
                width: 18; height: 18; radius: 9
                color: Paper.cardColor
                border.color: Paper.inkColor
                border.width: 1.5
                FocusRing { shown: slider.visualFocus }
            }
        }
        // Anchored to the card's edges: a row layout with a filler kept the place it had before the
        // texts were set and pushed the duration past the card.
        Item {
            visible: view.ready
            implicitHeight: positionText.implicitHeight
            Layout.fillWidth: true
            Text {
                id: positionText
                objectName: "playerPosition"
                anchors.left: parent.left
                text: view.ready ? Paper.formatTime(view.playback.position) : ""
                font.family: Paper.monoFamily
                font.pixelSize: Paper.captionSize
                color: Paper.softInkColor
                Accessible.ignored: true
            }
            Text {
                objectName: "playerDuration"
                anchors.right: parent.right
                text: view.ready ? Paper.formatTime(view.playback.duration) : ""
                font.family: Paper.monoFamily
                font.pixelSize: Paper.captionSize
                color: Paper.softInkColor
                Accessible.ignored: true
            }
        }
        RowLayout {
            visible: view.ready
            // Closer together in a narrow card, so the speed button stays inside it.
            spacing: view.width < 480 ? 12 : 22
            Layout.alignment: Qt.AlignHCenter
            // Balances the speed button, so play stays in the middle.
            Item { implicitWidth: speedButton.implicitWidth; Accessible.ignored: true }
            PaperButton {
                objectName: "backButton"
                text: "后退十五秒"
                display: AbstractButton.IconOnly
                iconName: "media-seek-backward"
                iconFallback: "back-15"
                icon.width: 22; icon.height: 22
                onClicked: view.playback.seek(view.playback.position - 15)
            }
            PaperButton {
                id: playButton
                objectName: "playButton"
                prominent: true
                text: view.playLabel
                display: AbstractButton.IconOnly
                iconName: view.ready && view.playback.isPlaying ? "media-playback-pause" : "media-playback-start"
                iconFallback: view.ready && view.playback.isPlaying ? "pause" : "play"
                icon.width: 24; icon.height: 24
                implicitWidth: 68
                implicitHeight: 68
                background: Rectangle {
                    radius: 34
                    color: Paper.inkColor
                    FocusRing { shown: playButton.visualFocus }
                }
                onClicked: {
                    view.playback.togglePlay()
                    view.reaction += 1
                }
            }
            PaperButton {
                objectName: "forwardButton"
                text: "前进十五秒"
                display: AbstractButton.IconOnly
                iconName: "media-seek-forward"
                iconFallback: "forward-15"
                icon.width: 22; icon.height: 22
                onClicked: view.playback.seek(view.playback.position + 15)
            }
            // Each press takes the next speed, after the fastest the first again; pitch is kept.
            PaperButton {
                id: speedButton
                objectName: "speedButton"
                readonly property real rate: view.ready ? view.playback.rate : 1
                text: Paper.formatRate(rate) + "×"
                leftPadding: 10
                rightPadding: 10
                font.family: Paper.monoFamily
                font.pixelSize: Paper.captionSize
                implicitWidth: 56
                Accessible.name: "播放速度"
                Accessible.description: Paper.formatRate(rate) + " 倍"
                onClicked: {
                    const rates = view.playback.rates
                    const at = rates.indexOf(view.playback.rate)
                    view.playback.rate = rates[(at + 1) % rates.length]
                }
            }
        }
        Text {
            Accessible.role: Accessible.StaticText
            Accessible.name: text
            visible: view.playback !== null && view.playback !== undefined && view.playback.error !== ""
            text: visible ? view.playback.error : ""
            font.family: Paper.sansFamily
            font.pixelSize: Paper.captionSize
            color: Paper.softInkColor
            wrapMode: Text.Wrap
            horizontalAlignment: Text.AlignHCenter
            Layout.fillWidth: true
        }
    }
}

import QtQuick

// The keyboard focus mark of the paper style: an accent outline just outside its parent.
Rectangle {
    property bool shown: false
    property real gap: 3
    anchors.fill: parent
    anchors.margins: -gap
    radius: parent.radius !== undefined ? parent.radius + gap : gap
    color: "transparent"
    border.width: 2
    border.color: Paper.accentColor
    visible: shown
}

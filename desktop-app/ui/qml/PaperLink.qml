import QtQuick

// A small underlined text link.
Text {
    id: link
    signal activated()
    font.family: Paper.sansFamily
    font.pixelSize: Paper.captionSize
    font.underline: true
    color: Paper.inkColor
    Accessible.role: Accessible.Link
    Accessible.name: text
    Accessible.onPressAction: link.activated()
    activeFocusOnTab: true
    Keys.onReturnPressed: link.activated()
    Keys.onEnterPressed: link.activated()
    Keys.onSpacePressed: link.activated()
    FocusRing { shown: link.activeFocus; radius: 4 }
    MouseArea {
        anchors.fill: parent
        cursorShape: Qt.PointingHandCursor
        onClicked: link.activated()
    }
}

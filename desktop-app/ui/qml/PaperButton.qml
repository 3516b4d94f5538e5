import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Controls.impl

// The paper action button: at least 44 high on a rounded background, ink-filled when prominent,
// light otherwise; 0.4 opacity disabled, 0.78 pressed, and a slight press-in unless motion is
// reduced.
Button {
    id: control
    property bool prominent: false
    property string iconName: ""      // freedesktop theme name
    property string iconFallback: ""  // bundled icon of the same meaning

    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    leftPadding: 16
    rightPadding: 16
    font.family: Paper.sansFamily
    font.pixelSize: Paper.bodySize
    icon.name: iconName
    icon.source: iconFallback ? Paper.icon(iconFallback) : ""
    icon.width: 18
    icon.height: 18
    icon.color: prominent ? Paper.paperColor : Paper.inkColor
    opacity: !enabled ? 0.4 : (down ? 0.78 : 1)
    scale: down && !Paper.reduceMotion ? 0.985 : 1
    Behavior on opacity { enabled: !Paper.reduceMotion; NumberAnimation { duration: 140; easing.type: Easing.OutQuad } }
    Behavior on scale { enabled: !Paper.reduceMotion; NumberAnimation { duration: 140; easing.type: Easing.OutQuad } }
    Accessible.name: text
    // Qt's accessibility here does not pass a disabled state on: the description says it.
    Accessible.description: enabled ? "" : "不可用"
    // Enter presses the focused button as Space does.
    Keys.onReturnPressed: clicked()
    Keys.onEnterPressed: clicked()

    // Theme icon by name where the desktop has one, the bundled drawing otherwise, tinted to
    // the text colour either way.
    contentItem: IconLabel {
        spacing: 8
        icon: control.icon
        text: control.text
        font: control.font
        color: control.prominent ? Paper.paperColor : Paper.inkColor
        display: control.display
    }
    background: Rectangle {
        implicitHeight: 44
        radius: 10
        color: control.prominent ? Paper.inkColor : Paper.cardColor
        border.width: control.prominent ? 0 : 1
        border.color: Paper.ruleColor
        FocusRing { shown: control.visualFocus }
    }
}

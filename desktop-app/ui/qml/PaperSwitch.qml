import QtQuick
import QtQuick.Controls.Basic

// A switch in the paper palette; the label is its accessible name.
Switch {
    id: control
    font.family: Paper.sansFamily
    font.pixelSize: Paper.bodySize
    leftPadding: 0
    spacing: 10
    Accessible.name: text
    Keys.onReturnPressed: { toggle(); toggled() }
    Keys.onEnterPressed: { toggle(); toggled() }
    indicator: Rectangle {
        x: control.leftPadding
        y: parent.height / 2 - height / 2
        implicitWidth: 40
        implicitHeight: 22
        radius: 11
        color: control.checked ? Paper.inkColor : Paper.ruleColor
        opacity: control.enabled ? 1 : 0.4
        FocusRing { shown: control.visualFocus }
        Rectangle {
            x: control.checked ? parent.width - width - 2 : 2
            y: 2
            width: 18; height: 18; radius: 9
            color: Paper.cardColor
            Behavior on x { enabled: !Paper.reduceMotion; NumberAnimation { duration: 140; easing.type: Easing.OutQuad } }
        }
    }
    contentItem: Text {
        leftPadding: control.indicator.width + control.spacing
        text: control.text
        font: control.font
        color: Paper.inkColor
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
        Accessible.ignored: true  // the switch itself carries the name
    }
}

pragma Singleton
import QtQuick

// The paper look shared by every view: palette, type and motion.
QtObject {
    readonly property color paperColor: Qt.rgba(0.961, 0.961, 0.953, 1)
    readonly property color inkColor: Qt.rgba(0.141, 0.141, 0.141, 1)
    readonly property color ruleColor: Qt.rgba(0.894, 0.894, 0.878, 1)
    readonly property color accentColor: Qt.rgba(0.871, 0.427, 0.153, 1)
    readonly property color cardColor: "white"
    readonly property color softInkColor: Qt.rgba(0.4, 0.4, 0.4, 1)
    readonly property color foldColor: Qt.rgba(0.93, 0.93, 0.92, 1)

    readonly property string serifFamily: "Noto Serif CJK SC"
    readonly property string sansFamily: "Noto Sans CJK SC"
    readonly property string monoFamily: "DejaVu Sans Mono"

    // Type sizes of the text styles the views name (title, title 2, title 3, headline, body,
    // callout, caption).
    readonly property int largeTitleSize: 30
    readonly property int titleSize: 24
    readonly property int title2Size: 21
    readonly property int title3Size: 18
    readonly property int headlineSize: 15
    readonly property int bodySize: 14
    readonly property int calloutSize: 13
    readonly property int captionSize: 12

    // The platform's reduce-motion setting; the app sets it at start, tests set it directly.
    property bool reduceMotion: typeof platformReduceMotion !== "undefined" ? platformReduceMotion : false

    // Bundled fallback of an icon whose theme name the desktop may not have.
    function icon(name) {
        return Qt.resolvedUrl("../art/icons/" + name + ".svg")
    }

    // "m:ss" below an hour, "h:mm:ss" from an hour on; anything not finite or negative is 0.
    function formatTime(seconds) {
        var s = (isFinite(seconds) && seconds > 0) ? Math.floor(seconds) : 0
        var pad = function (n) { return n < 10 ? "0" + n : "" + n }
        if (s < 3600)
            return Math.floor(s / 60) + ":" + pad(s % 60)
        return Math.floor(s / 3600) + ":" + pad(Math.floor(s / 60) % 60) + ":" + pad(s % 60)
    }

    // Scrolls `flickable` so that `item`, when it lies in its content, is in sight with a margin.
    function reveal(flickable, item) {
        if (!flickable || !item || !flickable.contentItem || flickable.height <= 0)
            return
        let parent = item.parent
        while (parent && parent !== flickable.contentItem)
            parent = parent.parent
        if (!parent)
            return
        const margin = 12
        const top = item.mapToItem(flickable.contentItem, 0, 0).y
        const bottom = top + item.height
        let y = flickable.contentY
        if (bottom + margin > y + flickable.height)
            y = bottom + margin - flickable.height
        if (top - margin < y)
            y = top - margin
        const most = Math.max(0, flickable.contentHeight - flickable.height)
        flickable.contentY = Math.max(0, Math.min(most, y))
    }

    // A playback speed as people write it: "1", "1.25", "1.5", "2".
    function formatRate(rate) {
        return Number(rate).toString()
    }
}

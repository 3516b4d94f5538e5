import QtQuick
import QtTest
import Sonvella.Desktop
import "../qml"

TestCase {
    id: testCase
    name: "AgentSetupSheet"
    when: windowShown

    Component { id: setupComponent; StubSetup {} }
    Component { id: sheetComponent; AgentSetupSheet {} }
    Component {
        id: transcriptsComponent
        LibraryTranscripts { property bool backgroundEnabled: true }
    }

    property var model
    property var sheet

    function open(selected, days) {
        model = createTemporaryObject(setupComponent, testCase, { selectedIDs: selected })
        sheet = createTemporaryObject(sheetComponent, null, { model: model, recordingDays: days || [],
                                                              grantedDays: days || [] })
        tryVerify(function () { return sheet.visible })
        waitForRendering(sheet.contentItem)
    }
    function find(name) { return findChild(sheet.contentItem, name) }
    function findAll(name, item, found) {
        item = item || sheet.contentItem
        found = found || []
        if (item.objectName === name)
            found.push(item)
        for (let i = 0; i < item.children.length; ++i)
            findAll(name, item.children[i], found)
        return found
    }

    // The switch for transcribing ahead: reached from the model's button by Tab, named for
    // assistive technology, showing the focus ring, toggled by Space; the cost line under it.
    function test_backgroundTranscriptionSwitch() {
        model = createTemporaryObject(setupComponent, testCase, { selectedIDs: [] })
        const transcripts = createTemporaryObject(transcriptsComponent, testCase)
        sheet = createTemporaryObject(sheetComponent, null, { model: model, transcripts: transcripts })
        tryVerify(function () { return sheet.visible })
        sheet.requestActivate()
        tryVerify(function () { return sheet.active })
        const toggle = find("backgroundTranscriptionSwitch")
        verify(toggle.checked)
        compare(toggle.Accessible.name, "空闲时在本机预先转写新录音")
        compare(find("backgroundTranscriptionCost").text, "使用空闲的处理器，接通电源时进行")
        find("prepareButton").forceActiveFocus(Qt.TabFocusReason)
        keyClick(Qt.Key_Tab)
        compare(sheet.activeFocusItem, toggle)
        verify(toggle.visualFocus)
        keyClick(Qt.Key_Space)
        verify(!transcripts.backgroundEnabled)
        transcripts.backgroundEnabled = true
        verify(toggle.checked)
    }

    function test_opensAtFixedSizeAndReadsTheModelStatus() {
        open([])
        compare(sheet.width, 640)
        compare(sheet.height, 640)
        compare(sheet.title, "连接 AI")
        compare(find("modelStatus").text, "首次准备后，可以在本机处理录音。")
        compare(find("clientPicker").currentText, "Codex")
    }

    function test_generateNeedsAScope() {
        open([])
        const generate = find("generateButton")
        verify(!generate.enabled)
        compare(find("scopeNote").text, "只授权当前选中的 0 段录音。")
        mouseClick(find("wholeLibrarySwitch"))
        verify(model.wholeLibrary)
        verify(generate.enabled)
        compare(find("scopeNote").text, "此应用可以按任务读取已有和新增录音。你可以随时撤销。")
        mouseClick(generate)
        compare(model.calls.slice(-1), ["generate codex"])
    }

    function test_selectionScope() {
        open(["a1"])
        verify(find("generateButton").enabled)
        compare(find("scopeNote").text, "只授权当前选中的 1 段录音。")
    }

    function test_pickingAClient() {
        open(["a1"])
        const picker = find("clientPicker")
        picker.currentIndex = 1
        picker.activated(1)
        compare(model.agentID, "claude-code")
    }

    function test_guideAppearsWithTheBriefPose() {
        open(["a1"])
        const heading = find("sheetHeading")
        compare(heading.title, "交给你选的应用")
        compare(heading.subtitle, "选择应用和可读取的录音。")
        compare(heading.pose, "idle")
        verify(!find("guideCard").visible)

        model.notice = "正在准备连接材料…"
        compare(find("noticeText").text, "正在准备连接材料…")
        compare(find("noticeIcon").iconName, "info-circle")
        model.generated = "请在此电脑的本地项目中读取材料包：\n/state/handoffs/x\n\nREADME"
        model.notice = "材料已备好，请在所选应用中确认访问。"
        compare(find("noticeText").text, "材料已备好，请在所选应用中确认访问。")
        compare(heading.title, "连接指引已备好")
        compare(heading.subtitle, "复制后，前往所选应用完成连接。")
        compare(heading.pose, "brief")
        verify(find("guideCard").visible)

        const disclosure = find("guideDisclosure")
        verify(!find("guideText").visible, "the guide starts folded away")
        mouseClick(find("disclosureHeader"))
        verify(disclosure.expanded)
        verify(find("guideText").visible)
        compare(find("guideText").text, model.generated)
    }

    function test_copyTwice() {
        open(["a1"])
        model.generated = "[mcp_servers.daily-audio]"
        mouseClick(find("copyGuideButton"))
        mouseClick(find("copyBriefTaskButton"))
        compare(model.copyReaction, 2)
        compare(find("sheetHeading").reaction, 2)
        compare(find("noticeText").text, "已复制")
        compare(find("noticeIcon").iconName, "checkmark-circle")
    }

    function test_revokeClearsTheGuide() {
        open(["a1"])
        model.generated = "guide"
        mouseClick(find("revokeButton"))
        compare(model.calls.slice(-1), ["revoke codex"])
        verify(!find("guideCard").visible)
        compare(find("noticeText").text, "已撤销访问")
        compare(find("sheetHeading").title, "交给你选的应用")
        model.hasGrant = false
        verify(!find("revokeButton").enabled, "nothing to revoke")
    }

    // The companion stays inside its heading on the first view (it used to sit below it, hidden).
    function test_headingFigureSitsInItsHeading() {
        open([])
        const heading = find("sheetHeading")
        const figure = heading.children[0]
        verify(figure.y >= 0 && figure.y + figure.height <= heading.height + 1, figure.y + " in " + heading.height)
    }

    function test_datePickerMarksDaysAndWarnsOutsideTheGrant() {
        open(["a1"], ["2026-03-01"])
        verify(!find("dayOutsideGrant").visible, "the granted recording's day")
        const picker = find("briefDatePicker")
        picker.latest = new Date(2026, 2, 3)
        mouseClick(find("dateButton"))
        tryVerify(function () { return picker.popupOpen })
        waitForRendering(sheet.contentItem)
        verify(findChild(find("day-2026-03-01"), "dayMark").visible, "a day with recordings")
        verify(!findChild(find("day-2026-03-02"), "dayMark").visible)
        mouseClick(find("day-2026-03-05"))
        compare(Qt.formatDate(model.briefDate, "yyyy-MM-dd"), "2026-03-01", "a future day cannot be chosen")
        mouseClick(find("day-2026-03-02"))
        compare(Qt.formatDate(model.briefDate, "yyyy-MM-dd"), "2026-03-02")
        verify(find("dayOutsideGrant").visible, "the grant covers no recording of that day")
        model.wholeLibrary = true
        verify(!find("dayOutsideGrant").visible)
    }

    // A notice shows beside the buttons that caused it, not at the foot of the sheet.
    function test_noticesSitBesideTheirButtons() {
        open(["a1"])
        model.generated = "guide"
        const near = function (button) {
            const buttonY = find(button).mapToItem(null, 0, 0).y
            let best = 1e9
            for (const row of findAll("noticeRow"))
                if (row.visible)
                    best = Math.min(best, Math.abs(row.mapToItem(null, 0, 0).y - buttonY))
            return best
        }
        mouseClick(find("copyGuideButton"))
        model.notice = "已复制"
        verify(near("copyGuideButton") < 80, "beside the copy buttons")
        mouseClick(find("revokeButton"))
        waitForRendering(sheet.contentItem)
        verify(near("revokeButton") < 80, "beside the revoke button")
    }

    function test_preparingDisablesTheButton() {
        open([])
        const prepare = find("prepareButton")
        compare(prepare.text, "准备模型")
        mouseClick(prepare)
        compare(model.calls.slice(-1), ["prepareModel"])
        model.preparation.preparing = true
        compare(prepare.text, "正在准备…")
        verify(!prepare.enabled)
        model.preparation.preparing = false
        verify(prepare.enabled)
    }

    function test_datePickerPicksADayAcrossTheYear() {
        open([])
        const picker = find("briefDatePicker")
        compare(findChild(picker, "dateButton").text, "2026-03-01")
        mouseClick(findChild(picker, "dateButton"))
        tryVerify(function () { return picker.popupOpen })
        picker.stepMonth(-3)
        compare(picker.shownYear, 2025)
        compare(picker.shownMonth, 11)
        picker.stepMonth(1)
        compare(picker.shownYear, 2026)
        compare(picker.shownMonth, 0)
        const grid = findChild(sheet.contentItem.parent, "monthGrid") || findChild(sheet.contentItem, "monthGrid")
        verify(grid !== null)
        grid.clicked(new Date(2026, 0, 31))
        compare(Qt.formatDate(model.briefDate, "yyyy-MM-dd"), "2026-01-31")
        compare(findChild(picker, "dateButton").text, "2026-01-31")
        verify(!picker.popupOpen)
    }

    function test_doneEndsTheSheet() {
        open([])
        let done = 0
        sheet.done.connect(function () { done += 1 })
        mouseClick(find("doneButton"))
        compare(done, 1)
    }
}

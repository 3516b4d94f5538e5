import QtQuick
import QtTest
import "../qml"

TestCase {
    id: testCase
    name: "LibraryWindow"
    when: windowShown

    Component { id: libraryComponent; StubLibrary {} }
    Component { id: shellComponent; StubShell {} }
    Component { id: windowComponent; LibraryWindow {} }

    property var library
    property var shell
    property var window

    // A complete recording and one still arriving from today, one from yesterday whose local copy
    // was released.
    function addRecordings() {
        library.recordings.append({ id: "a1", displayTitle: "Morning walk", rowTitle: "Morning walk", customTitle: "Morning walk",
                                    statusLine: "完整", totalDuration: 3900,
                                    isCompleteLocally: true, localCopyReleased: false, generation: 0,
                                    dayTitle: "今天", localTime: "09:30", recordedText: "2026年12月14日 星期一 09:30",
                                    receivingText: "", exportName: "Morning walk 2026-12-14.m4a",
                                    recordedAt: "2026-12-14T12:00:00.000Z",
                                    transcript: "ready", transcriptText: "转写已就绪", receiveProblem: "" })
        library.recordings.append({ id: "b2", displayTitle: "晚饭后的散步", rowTitle: "晚饭后的散步", customTitle: "晚饭后的散步",
                                    statusLine: "正在接收 3/5", totalDuration: 65,
                                    isCompleteLocally: false, localCopyReleased: false, generation: 0,
                                    dayTitle: "今天", localTime: "08:05", recordedText: "2026年12月14日 星期一 08:05",
                                    receivingText: "已收到 3/5 段，还差第 4、5 段", exportName: "",
                                    recordedAt: "2026-12-14T11:00:00.000Z", transcript: "", transcriptText: "", receiveProblem: "" })
        library.recordings.append({ id: "c3", displayTitle: "周会记录", rowTitle: "周会记录", customTitle: "周会记录",
                                    statusLine: "已存 iCloud", totalDuration: 600,
                                    isCompleteLocally: false, localCopyReleased: true, generation: 0,
                                    dayTitle: "昨天", localTime: "17:00", recordedText: "2026年12月13日 星期日 17:00",
                                    receivingText: "", exportName: "", recordedAt: "2026-12-13T12:00:00.000Z",
                                    transcript: "", transcriptText: "", receiveProblem: "" })
    }

    function open(withRecordings) {
        Paper.reduceMotion = false
        library = createTemporaryObject(libraryComponent, testCase)
        shell = createTemporaryObject(shellComponent, testCase)
        if (withRecordings)
            addRecordings()
        window = createTemporaryObject(windowComponent, null, { library: library, shell: shell })
        window.show()
        tryVerify(function () { return window.active || window.visible })
        waitForRendering(window.contentItem)
    }

    // Selects and lets the detail lay itself out before anything is clicked in it.
    function select(id) {
        window.select(id)
        waitForRendering(window.contentItem)
    }

    function find(name) {
        return findChild(window.contentItem.parent, name) || findChild(window.overlay, name)
    }

    function test_emptyLibrary() {
        open(false)
        compare(find("countLine").text, "0 段录音")
        verify(find("emptyList").visible)
        compare(find("emptyList").text, "还没有录音")
        verify(!find("recordingList").visible)
        const empty = find("emptyDetail")
        verify(empty.visible)
        compare(empty.title, "一起记下今天")
        compare(empty.message, "在手表上开始录音。开启 iCloud 接收后，就能在这里回听。")
    }

    function test_noSelectionWithRecordings() {
        open(true)
        compare(find("countLine").text, "3 段录音")
        compare(find("emptyDetail").title, "选一段，慢慢听")
        compare(find("emptyDetail").message, "从左侧选择录音，回听或整理成简报。")
    }

    function test_searchNarrowsWithoutLosingTheSelection() {
        open(true)
        const list = find("recordingList")
        compare(list.count, 3)
        window.select("b2")
        window.search = "MORNING"
        compare(list.count, 1, "case does not matter")
        compare(window.selection, "b2")
        verify(find("detailTitle").visible)
        compare(find("detailTitle").text, "晚饭后的散步", "the hidden selection stays in the detail")
        window.search = "散步"
        compare(list.count, 1)
        window.search = ""
        compare(list.count, 3)
        compare(find("countLine").text, "3 段录音", "the count is of the whole library")
    }

    function test_clickingARowSelectsIt() {
        open(true)
        const list = find("recordingList")
        const reactionBefore = window.selectionReaction
        tryVerify(function () { return list.itemAtIndex(1) !== null })
        mouseClick(list.itemAtIndex(1))
        compare(window.selection, "b2")
        compare(window.selectionReaction, reactionBefore + 1)
        verify(list.itemAtIndex(1).selected)
        compare(list.itemAtIndex(1).Accessible.name, "晚饭后的散步，1:05，正在接收 3/5")
    }

    function test_modelSelectionIsFollowed() {
        open(true)
        library.selection.selectedID = "c3"
        compare(window.selection, "c3")
    }

    function test_mainBlockFollowsTheCopyState_data() {
        return [
            { tag: "complete", id: "a1", copying: false, shown: "player" },
            { tag: "arriving", id: "b2", copying: false, shown: "receivingProgress" },
            { tag: "released", id: "c3", copying: false, shown: "downloadButton" },
            { tag: "releasing", id: "a1", copying: true, shown: "copyProgress", text: "正在确认备份" },
            { tag: "downloading", id: "c3", copying: true, shown: "copyProgress", text: "正在下载录音" },
        ]
    }
    function test_mainBlockFollowsTheCopyState(data) {
        open(true)
        window.select(data.id)
        if (data.copying)
            library.actions.copyOperationID = data.id
        for (const name of ["player", "receivingProgress", "downloadButton", "copyProgress"])
            compare(find(name).visible, name === data.shown, name)
        if (data.text) {
            let found = false
            for (let i = 0; i < find("copyProgress").children.length; ++i)
                found = found || find("copyProgress").children[i].text === data.text
            verify(found, data.text)
        }
    }

    function test_statusLabel_data() {
        return [
            { tag: "complete", id: "a1", label: "已存电脑" },
            { tag: "arriving", id: "b2", label: "正在接收" },
            { tag: "released", id: "c3", label: "已存 iCloud" },
        ]
    }
    function test_statusLabel(data) {
        open(true)
        window.select(data.id)
        compare(find("statusLabel").text, data.label)
    }

    function test_detailActions() {
        open(true)
        select("a1")
        const exportButton = find("exportButton")
        verify(exportButton.enabled)
        verify(find("revealButton").visible)
        mouseClick(find("revealButton"))
        compare(shell.calls.slice(-1), ["reveal /library/a1"])
        mouseClick(exportButton)
        compare(shell.calls.slice(-1), ["chooseExport a1 Morning walk 2026-12-14.m4a"], "asks where to save")

        // Release asks first; cancelling leaves the copy alone.
        const confirmation = find("releaseConfirmation")
        mouseClick(find("releaseButton"))
        tryVerify(function () { return confirmation.opened })
        verify(confirmation.text.indexOf("导出到其他位置的音频文件不受影响") >= 0, "says what stays")
        keyClick(Qt.Key_Escape)
        tryVerify(function () { return !confirmation.visible })
        compare(library.calls, [])
        mouseClick(find("releaseButton"))
        tryVerify(function () { return confirmation.opened })
        mouseClick(find("releaseConfirmationAccept"))
        compare(library.calls, ["release a1"])
        tryVerify(function () { return !confirmation.visible })

        library.actions.exportingID = "a1"
        library.actions.exportProgress = 0.4
        verify(!exportButton.enabled, "one export at a time")
        verify(find("exportProgress").visible)
        verify(!find("shareButton").visible)

        library.actions.exportingID = ""
        library.actions.exportURL = "file:///home/me/Music/%E6%99%A8%E4%BC%9A%202026-12-14.m4a"
        library.actions.exportedID = "a1"
        verify(!find("exportProgress").visible)
        verify(find("shareButton").visible)
        compare(find("exportDoneText").text, "已导出到 /home/me/Music/晨会 2026-12-14.m4a")
        verify(!find("revealButton").visible, "one button of that name at a time")
        waitForRendering(window.contentItem)
        mouseClick(find("exportRevealButton"))
        compare(shell.calls.slice(-1), ["reveal /home/me/Music/晨会 2026-12-14.m4a"])
        verify(!find("shareNotice").visible)
        mouseClick(find("shareButton"))
        compare(shell.calls.slice(-1), ["share " + library.actions.exportURL])
        verify(find("shareNotice").visible, "sharing says the file is on the clipboard")

        window.select("b2")
        verify(!find("shareButton").visible, "the export belongs to another recording")
        verify(!find("exportButton").enabled, "an incomplete recording cannot be exported")
        verify(!find("releaseButton").visible)
    }

    function test_playerLabels_data() {
        return [
            { tag: "paused", playing: false, position: 10, label: "播放录音" },
            { tag: "playing", playing: true, position: 10, label: "暂停播放" },
            { tag: "heard to the end", playing: false, position: 3899.95, label: "重新播放录音" },
        ]
    }
    function test_playerLabels(data) {
        open(true)
        window.select("a1")
        const playback = library.playback
        playback.recordingID = "a1"
        playback.duration = 3900
        playback.position = data.position
        playback.isPlaying = data.playing
        const play = find("playButton")
        verify(play.visible)
        compare(play.text, data.label)
        compare(play.Accessible.name, data.label)
    }

    function test_playerControls() {
        open(true)
        select("a1")
        const playback = library.playback
        playback.isLoading = true
        verify(!find("playButton").visible, "a spinner stands in while loading")
        waitForRendering(window.contentItem)
        // As the player publishes a load: the recording's values first, then the end of loading.
        playback.recordingID = "a1"
        playback.duration = 3900
        playback.position = 65
        playback.isLoading = false
        waitForRendering(window.contentItem)
        const slider = find("positionSlider")
        compare(slider.Accessible.name, "播放进度")
        compare(slider.Accessible.description, "1:05，共 1:05:00")
        compare(slider.to, 3900)
        // The times under the slider stay inside the card.
        const card = find("player")
        const duration = findChild(card, "playerDuration")
        compare(duration.text, "1:05:00")
        const right = duration.mapToItem(card, duration.width, 0).x
        verify(right <= card.width - card.padding + 0.5, "the duration ends at " + right + " in a card of " + card.width)
        mouseClick(find("backButton"))
        mouseClick(find("forwardButton"))
        mouseClick(find("playButton"))
        compare(playback.calls, ["seek 50", "seek 80", "toggle"])
        compare(find("backButton").Accessible.name, "后退十五秒")
        compare(find("forwardButton").Accessible.name, "前进十五秒")

        // The speed button goes round the player's speeds and says the one in use.
        const speed = find("speedButton")
        compare(speed.text, "1×")
        compare(speed.Accessible.name, "播放速度")
        const seen = []
        for (let i = 0; i < 4; ++i) {
            mouseClick(speed)
            seen.push(playback.rate)
        }
        compare(seen, [1.25, 1.5, 2, 1])
        playback.rate = 1.5
        compare(speed.text, "1.5×")
        compare(speed.Accessible.description, "1.5 倍")

        playback.duration = 0
        compare(slider.to, 1, "an empty recording still has a usable slider")
        playback.error = "暂时无法播放，请确认录音已完整同步"
        playback.recordingID = ""
        verify(!find("playButton").visible, "another recording's player is not shown as this one's")
    }

    function test_syncButton() {
        open(true)
        library.receiving.cloudEnabled = true
        const button = find("syncButton")
        compare(button.Accessible.name, "立即同步")
        mouseClick(button)
        compare(library.calls, ["sync"])
        library.receiving.syncing = true
        compare(button.Accessible.name, "正在同步")
        verify(!button.enabled)
    }

    function test_ctrlRSyncs() {
        open(true)
        library.receiving.cloudEnabled = true
        window.requestActivate()
        keyClick(Qt.Key_R, Qt.ControlModifier)
        compare(library.calls, ["sync"])
    }

    function test_alertShowsAndClearsTheMessage() {
        open(true)
        library.message = "这条录音尚未同步到此设备"
        const alert = find("alert")
        tryVerify(function () { return alert.opened })
        compare(alert.title, "提示")
        compare(find("alertText").text, "这条录音尚未同步到此设备")
        mouseClick(find("alertDismiss"))
        tryVerify(function () { return !alert.visible })
        compare(library.message, "")

        library.message = "请等待当前操作完成"
        tryVerify(function () { return alert.opened })
        keyClick(Qt.Key_Escape)  // any way of dismissing clears it
        tryCompare(library, "message", "")
    }

    // Every view text that names the cloud is the receiving model's: another cloud is never iCloud.
    function test_anotherCloudIsNotCalledICloud() {
        library = createTemporaryObject(libraryComponent, testCase)
        const receiving = library.receiving
        receiving.switchText = "自动接收云端录音"
        receiving.savedText = "已存云端"
        receiving.emptyText = "在手表上开始录音。开启云端接收后，就能在这里回听。"
        receiving.releaseText = "这段录音的音频文件会从这台电脑删除，云端的完整备份保留，随时可以再下载到本机。"
        receiving.signInText = "登录云端账号"
        shell = createTemporaryObject(shellComponent, testCase)
        window = createTemporaryObject(windowComponent, null, { library: library, shell: shell })
        window.show()
        waitForRendering(window.contentItem)
        compare(find("emptyDetail").message, receiving.emptyText)
        compare(find("cloudSwitch").text, "自动接收云端录音")
        shell.signInAvailable = true
        compare(find("signInButton").text, "登录云端账号")
        verify(find("receivingOffer").text.indexOf("“自动接收云端录音”") >= 0)
        addRecordings()
        select("c3")
        compare(find("statusLabel").text, "已存云端")
        select("a1")
        verify(find("releaseConfirmation").text.startsWith(receiving.releaseText))
        const texts = [find("cloudSwitch").text, find("statusLabel").text, find("releaseConfirmation").text,
                       find("receivingOffer").text, find("signInButton").text]
        verify(texts.join("").indexOf("iCloud") < 0, texts.join(" | "))
    }

    // The status counts the recordings that could not be received; which and why on request.
    function test_receiveFailuresAreASummaryThatOpens() {
        open(true)
        const lines = find("receiveFailures")
        const toggle = find("receiveFailuresToggle")
        verify(!toggle.visible)
        library.receiving.receiveFailures = ["晨会：云端录音校验未通过，已有文件已保留。", "午餐：云端找不到这条录音"]
        verify(toggle.visible)
        verify(!lines.visible, "collapsed at first")
        compare(toggle.text, "查看原因")
        mouseClick(toggle)
        verify(lines.visible)
        compare(lines.text, "晨会：云端录音校验未通过，已有文件已保留。\n午餐：云端找不到这条录音")
        compare(toggle.text, "收起原因")
        toggle.forceActiveFocus()
        keyClick(Qt.Key_Return)
        verify(!lines.visible)
    }

    // Untitled, a row's title would only repeat its day and time; the detail says the date once.
    function test_untitledRecordingsSayTheDateOnce() {
        open(true)
        library.recordings.append({ id: "d4", displayTitle: "2026年12月14日 07:10", rowTitle: "未命名录音", customTitle: "",
                                    statusLine: "已存电脑", totalDuration: 30, isCompleteLocally: true,
                                    localCopyReleased: false, generation: 0, dayTitle: "今天", localTime: "07:10",
                                    recordedText: "2026年12月14日 星期一 07:10", receivingText: "", exportName: "",
                                    recordedAt: "2026-12-14T10:10:00.000Z", transcript: "", transcriptText: "" })
        const list = find("recordingList")
        tryVerify(function () { return list.itemAtIndex(3) !== null })
        const row = list.itemAtIndex(3)
        compare(findChild(row, "rowTitle").text, "未命名录音")
        compare(findChild(row, "rowTime").text, "07:10")
        compare(row.Accessible.name, "2026年12月14日 07:10，0:30，已存电脑", "read in full")
        select("d4")
        compare(find("detailTitle").text, "2026年12月14日 星期一 07:10")
        verify(!find("detailDate").visible)
        compare(findChild(list.itemAtIndex(0), "rowTitle").text, "Morning walk", "a title of its own stays")
    }

    function test_footerSwitchesAndLinks() {
        open(true)
        mouseClick(find("cloudSwitch"))
        verify(library.receiving.cloudEnabled)
        mouseClick(find("loginSwitch"))
        verify(shell.loginEnabled)
        compare(find("cloudStatus").text, "尚未开启 iCloud")
        library.receiving.cloudStatus = "已与 iCloud 同步"
        compare(find("cloudStatus").text, "已与 iCloud 同步")
        verify(!find("signInButton").visible)
        shell.signInAvailable = true
        verify(find("signInButton").visible)
    }

    function test_syncWithReceivingOffOffersToSwitchItOn() {
        open(true)
        const offer = find("receivingOffer")
        mouseClick(find("syncButton"))
        tryVerify(function () { return offer.opened })
        compare(library.calls, [], "nothing happens behind the question")
        mouseClick(find("receivingOfferAccept"))
        verify(library.receiving.cloudEnabled)
        tryVerify(function () { return !offer.visible })
        mouseClick(find("syncButton"))
        compare(library.calls, ["sync"])
    }

    // The keyboard alone: search, into the list, through it, into the player, play.
    function test_keyboardChoosesAndPlays() {
        open(true)
        const playback = library.playback
        playback.recordingID = "a1"
        playback.duration = 3900
        window.requestActivate()
        tryVerify(function () { return window.active })
        keyClick(Qt.Key_F, Qt.ControlModifier)
        verify(find("searchField").activeFocus, "Ctrl+F focuses the search")
        keyClick(Qt.Key_Down)
        compare(window.selection, "a1", "Down from the search enters the list at its first row")
        const list = find("recordingList")
        verify(list.currentItem.activeFocus, "the row itself has the focus")
        const steps = [[Qt.Key_Up, "a1"], [Qt.Key_Down, "b2"], [Qt.Key_End, "c3"], [Qt.Key_Down, "c3"],
                       [Qt.Key_Home, "a1"], [Qt.Key_PageDown, "c3"], [Qt.Key_PageUp, "a1"]]
        for (const [key, id] of steps) {
            keyClick(key)
            compare(window.selection, id, "key " + key)
            compare(list.currentIndex, list.model.rowOf(id))
        }
        keyClick(Qt.Key_Return)
        tryVerify(function () { return find("playButton").activeFocus }, 1000, "Enter opens the recording at its play button")
        keyClick(Qt.Key_Space)
        keyClick(Qt.Key_Return)
        compare(playback.calls, ["toggle", "toggle"], "Space and Enter press the focused button")
    }

    // A quiet mark in the row and a line in the detail where the model says a transcript is
    // ready or waiting; today's share in the footer while the model has one to say.
    function test_transcriptMarks() {
        open(true)
        const list = find("recordingList")
        verify(findChild(list.itemAtIndex(0), "transcriptMark").visible)
        verify(!findChild(list.itemAtIndex(1), "transcriptMark").visible)
        compare(list.itemAtIndex(0).Accessible.name, "Morning walk，1:05:00，完整，转写已就绪")
        select("a1")
        verify(find("transcriptLine").visible)
        compare(find("transcriptText").text, "转写已就绪")
        library.recordings.setProperty(0, "transcript", "waiting")
        library.recordings.setProperty(0, "transcriptText", "正在等待本机转写")
        compare(find("transcriptText").text, "正在等待本机转写")
        select("b2")
        verify(!find("transcriptLine").visible)
        verify(!find("todayTranscribed").visible)
        library.transcripts.todayText = "今天的录音已转写 80%"
        verify(find("todayTranscribed").visible)
        compare(find("todayTranscribed").text, "今天的录音已转写 80%")
    }

    function test_tabOrder() {
        open(true)
        library.playback.recordingID = "a1"
        library.playback.duration = 3900
        select("a1")
        window.requestActivate()
        tryVerify(function () { return window.active })
        find("searchField").forceActiveFocus()
        const list = find("recordingList")
        const order = []
        for (let i = 0; i < 20; ++i) {
            keyClick(Qt.Key_Tab)
            const item = window.activeFocusItem
            order.push(item === list.currentItem ? "row" : item.objectName)
            if (item.objectName === "searchField")
                break
        }
        const at = function (name) { return order.indexOf(name) }
        verify(at("row") === 0, "the list follows the search: " + order)
        verify(at("row") < at("exportButton"), order)
        verify(at("exportButton") < at("releaseButton"), order)
        verify(at("releaseButton") < at("positionSlider"), "actions before the player: " + order)
        verify(at("positionSlider") < at("playButton"), order)
        verify(at("playButton") < at("cloudSwitch"), "the footer comes last: " + order)
        verify(at("cloudSwitch") < at("loginSwitch"), order)
    }

    function test_sliderKeys_data() {
        return [
            { tag: "left", key: Qt.Key_Left, call: "seek 60" },
            { tag: "right", key: Qt.Key_Right, call: "seek 70" },
            { tag: "page up", key: Qt.Key_PageUp, call: "seek 95" },
            { tag: "page down", key: Qt.Key_PageDown, call: "seek 35" },
            { tag: "home", key: Qt.Key_Home, call: "seek 0" },
            { tag: "end", key: Qt.Key_End, call: "seek 3900" },
            { tag: "space", key: Qt.Key_Space, call: "toggle" },
        ]
    }
    function test_sliderKeys(data) {
        open(true)
        const playback = library.playback
        playback.recordingID = "a1"
        playback.duration = 3900
        playback.position = 65
        select("a1")
        window.requestActivate()
        tryVerify(function () { return window.active })
        find("positionSlider").forceActiveFocus(Qt.TabFocusReason)
        keyClick(data.key)
        compare(playback.calls, [data.call])
    }

    function test_daysTimesAndSearch() {
        open(true)
        const list = find("recordingList")
        tryVerify(function () { return list.itemAtIndex(2) !== null })
        const headers = []
        for (let i = 0; i < list.contentItem.children.length; ++i) {
            const child = list.contentItem.children[i]
            if (child.section !== undefined && child.visible)
                headers.push(child.text)
        }
        headers.sort()
        compare(headers, ["今天", "昨天"], "one header per day")
        compare(findChild(list.itemAtIndex(0), "rowTime").text, "09:30", "every row shows its time")
        select("a1")
        compare(find("detailDate").text, "2026年12月14日 星期一 09:30")

        window.search = "nothing like this"
        waitForRendering(window.contentItem)
        verify(find("emptyList").visible)
        compare(find("emptyList").text, "没有找到录音")
        const clear = find("clearSearch")
        verify(clear.visible)
        mouseClick(clear)
        compare(window.search, "")
        verify(!find("emptyList").visible)
        verify(list.visible)
    }

    function test_arrivingRecordingSaysWhatIsMissing() {
        open(true)
        select("b2")
        const text = find("receivingText")
        compare(text.text, "自动接收已关闭，打开后继续接收\n已收到 3/5 段，还差第 4、5 段")
        verify(!find("receivingSpinner").visible, "nothing spins while receiving is off")
        library.receiving.cloudEnabled = true
        verify(!find("receivingSpinner").visible, "nothing spins between syncs")
        verify(text.text.startsWith("下次同步时继续接收"))
        library.receiving.syncing = true
        verify(find("receivingSpinner").visible)
        verify(text.text.startsWith("正在接收录音"))
        compare(find("detailTitle").text, "晚饭后的散步")
        // A segment the cloud lacks: the reason stands in for the promise, and nothing spins.
        library.receiving.syncing = false
        library.recordings.setProperty(1, "receiveProblem", "云端缺少第 4 段")
        select("a1")
        select("b2")
        compare(text.text, "云端缺少第 4 段\n已收到 3/5 段，还差第 4、5 段")
        verify(!find("receivingSpinner").visible)
    }

    function test_signInTakesAPastedLink() {
        open(true)
        shell.signInAvailable = true
        verify(!find("signInPaste").visible)
        mouseClick(find("signInButton"))
        compare(shell.calls.slice(-1), ["signIn"])
        verify(find("signInPaste").visible)
        const field = find("signInField")
        field.text = "  cloudkit-x://callback?ckWebAuthToken=abc  "
        mouseClick(find("signInFinish"))
        compare(library.calls, ["completeSignIn cloudkit-x://callback?ckWebAuthToken=abc"])
        verify(!find("signInPaste").visible)
    }

    function test_connectOpensTheSheetWithTheSelection() {
        open(true)
        select("a1")
        mouseClick(find("briefConnectButton"))
        tryVerify(function () { return window.setupSheet !== null && window.setupSheet.visible })
        compare(window.setupSheet.width, 640)
        compare(window.setupSheet.height, 640)
        compare(window.setupSheet.model.selectedIDs, ["a1"])
        compare(window.setupSheet.grantedDays.length, 1, "the selection's day, for the grant warning")
        compare(window.setupSheet.recordingDays.length, 2, "the days that have recordings")
        window.setupSheet.done()
        verify(!window.connect)

        select("")
        mouseClick(find("toolbarConnectButton"))
        tryVerify(function () { return window.setupSheet !== null })
        compare(window.setupSheet.model.selectedIDs.length, 0)
    }
}

import QtQuick
import Sonvella.Desktop

// Stands in for AgentSetupModel: the state the sheet renders and a log of its actions.
AgentSetupModel {
    property var clients: [{ id: "codex", name: "Codex" }, { id: "claude-code", name: "Claude Code" },
                           { id: "chatgpt", name: "ChatGPT" }]
    property string agentID: "codex"
    property var selectedIDs: []
    property bool wholeLibrary: false
    property date briefDate: new Date(2026, 2, 1)
    property string generated: ""
    property string notice: ""
    property bool hasGrant: true
    property int copyReaction: 0
    property SpeechModelPreparation preparation: SpeechModelPreparation {
        property bool preparing: false
        property string modelStatus: "首次准备后，可以在本机处理录音。"
    }
    property var calls: []
    // The model's derived texts, as it publishes them.
    readonly property bool canGenerate: wholeLibrary || selectedIDs.length > 0
    readonly property string scopeNote: wholeLibrary ? "此应用可以按任务读取已有和新增录音。你可以随时撤销。"
                                                     : "只授权当前选中的 " + selectedIDs.length + " 段录音。"
    readonly property string headingTitle: generated === "" ? "交给你选的应用" : "连接指引已备好"
    readonly property string headingSubtitle: generated === "" ? "选择应用和可读取的录音。" : "复制后，前往所选应用完成连接。"
    readonly property bool briefPose: generated !== ""
    readonly property bool noticeIsCopied: notice === "已复制"

    function record(call) { calls = calls.concat([call]) }
    function generateGuide() { record("generate " + agentID) }
    function revokeAccess() { record("revoke " + agentID); notice = "已撤销访问"; generated = "" }
    function openBriefSkill() { record("openBriefSkill") }
    function copyGuide() { record("copyGuide"); notice = "已复制"; copyReaction += 1 }
    function copyBriefTask() { record("copyBriefTask"); notice = "已复制"; copyReaction += 1 }
    function prepareModel() { record("prepareModel") }
}

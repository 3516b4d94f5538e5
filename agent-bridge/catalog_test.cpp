/*
 * Pins the agent catalog, the connection text for each supported client, the refusals for the
 * others and the brief task text, mostly against literal strings, so that a change of wording
 * shows up here. Two helpers build a fixed configuration and grant, and the connection tests pass
 * these to connectionInstructions. The TOML block and the command line are compared whole, while
 * JSON results are parsed back and checked by key and position. The tests share no state and
 * create no files, so they can run in any order.
 */
#include "agent-bridge/catalog.h"

#include <gtest/gtest.h>

#include <iterator>
#include <set>

#include "agent-bridge/bridge_error.h"
#include "foundation/json_decode.h"

namespace sonvella {
namespace {

// Only the state root varies between tests: it is the argument that carries characters needing
// escapes, while the library root and the executable stay plain.
BridgeConfiguration configuration(std::string state = "/home/u/Sonvella/agent") {
  BridgeConfiguration c;
  c.libraryRoot = "/home/u/Sonvella";
  c.stateRoot = state;
  c.executableURL = "/opt/Sonvella/bin/SonvellaAgent";
  return c;
}

// Sets just the two grant fields that appear in the expected argument lists; the rest keep their
// defaults.
BridgeGrant grant() {
  BridgeGrant g;
  g.clientID = "codex-main";
  g.credentialPath = "/home/u/Sonvella/agent/credentials/codex-main.json";
  return g;
}

// Every text a person sees, in order; "Mac" as this computer reads "电脑" here.
TEST(CatalogTest, EntriesInOrderWithTheirTextsAndLinks) {
  // Mirrors AgentAdapter except for documentationURL, which is checked by its prefix alone.
  struct Row {
    const char* id;
    const char* name;
    const char* entry;
    const char* connection;
    bool firstRelease;
    const char* verification;
    const char* caveat;
  };
  // The loop below pairs row i with catalog entry i, so a client inserted in the catalog needs its
  // row at the same position here.
  const Row expected[] = {
      {"codex", "Codex", "桌面 / CLI", "stdio", true, "已实测：配置写入 ~/.codex/config.toml 后，Codex 应用服务器报告已连接、7 个工具", "首次需授权本地工具；本机转写可用后再分析音频"},
      {"claude-code", "Claude Code", "桌面本地任务 / CLI", "stdio", true, "已实测：运行这条 claude mcp add 命令后，claude mcp list 显示已连接", "普通 Claude 聊天与 Claude Code 的能力不同"},
      {"cursor", "Cursor", "桌面 Agent", "stdio", true, "官方支持本地连接；本产品客户端流程待实测", "受工具批准与工作区权限限制"},
      {"workbuddy", "WorkBuddy", "腾讯桌面客户端", "stdio", true, "官方支持 MCP + Skill；本产品客户端流程待实测", "一次连接后可按任务调用本机转写，无需另购转写 API"},
      {"lingxi", "WPS 灵犀", "桌面本地项目", "local-project", true, "官方支持本地文件和技能；本产品客户端流程待实测", "本地连接类型需在当前客户端核验，先使用授权项目与命令行工具"},
      {"qwenwork", "千问办公", "国内桌面客户端", "stdio", true, "官方支持 STDIO；本产品客户端流程待实测", "国内版与国际版设置位置不同，避免写错配置"},
      {"doubao-work", "豆包工作", "桌面本地电脑环境", "local-project", true, "官方支持本地文件和技能；本产品客户端流程待实测", "云电脑不能直接读取电脑文件；自定义 STDIO 类型待核验"},
      {"claude-cowork", "Claude Cowork", "桌面本地任务", "local-project", false, "待验证", "需要授权本地目录，音频理解单独验证"},
      {"gemini", "Gemini", "手机 / 网页", "attachment", false, "音频附件有官方说明；本产品交接待验证", "受账号、时长和文件大小限制；十小时录音需分批"},
      {"gemini-cli", "Gemini CLI", "本地 CLI", "stdio", true,
       "已实测：配置写入 ~/.gemini/settings.json 的 mcpServers 后，gemini mcp list 显示已连接",
       "可连接工具不等于所选模型直接支持音频"},
      {"qwen-code", "Qwen Code", "本地 CLI", "stdio", true,
       "已实测：配置写入 ~/.qwen/settings.json 的 mcpServers 后，qwen mcp list 显示已连接",
       "与千问办公是不同的客户端；所选模型决定能否直接处理音频"},
      {"github-copilot", "GitHub Copilot", "CLI / IDE", "stdio", false, "待验证", "需区分本地和云端执行环境"},
      {"openclaw", "OpenClaw", "本地 Agent", "stdio", false, "待验证", "仅给本机已授权录音，默认不开放远程读取"},
      {"opencode", "OpenCode", "本地 Agent", "stdio", true,
       "已实测：配置写入 opencode.json 的 mcp 后，opencode mcp list 显示已连接", "模型和工具权限影响音频处理能力"},
      {"trae", "TRAE", "桌面 Agent", "local-project", false, "待验证", "需要核验本地工具调用与音频处理"},
      {"minimax", "MiniMax Code", "桌面 Code", "stdio", false, "待验证", "网页 Agent 与桌面 Code 分开验收"},
      {"deepseek", "DeepSeek Harness", "桌面预览版", "local-project", false, "待验证", "不代表普通 DeepSeek 聊天支持音频导入"},
      {"kimi", "Kimi", "网页 / 手机", "attachment", false, "待验证", "原音频格式与时长限制尚未确认"},
      {"yuanbao", "腾讯元宝", "手机 / 网页", "attachment", false, "待验证", "自带录音功能不等于支持任意本地文件导入"},
      {"manus", "Manus", "云端任务", "attachment", false, "音频处理有官方说明；本产品交接待验证", "首版不提供公网中转，需用户主动附文件"},
      {"genspark", "Genspark", "云端 Super Agent", "attachment", false, "待验证", "链接下载能力不代表能访问手机私有文件"},
      {"perplexity", "Perplexity", "网页 / Computer", "attachment", false, "音频附件有官方说明；本产品交接待验证", "受文件类型、大小及账号能力限制"},
      {"chatgpt", "ChatGPT", "网页聊天", "attachment", false, "待验证", "网页连接器与本地 Codex 接口不同，不直接读取电脑私有目录"},
  };
  auto catalog = agentCatalog();
  // Fatal on a mismatch, because a longer catalog would make the loop read past the end of the
  // expected rows.
  ASSERT_EQ(catalog.size(), std::size(expected));
  for (size_t i = 0; i < catalog.size(); ++i) {
    const auto& adapter = catalog[i];
    const Row& row = expected[i];
    // Puts the client's id into each failure message of this pass, since the comparisons alone
    // would not say which row failed.
    SCOPED_TRACE(row.id);
    EXPECT_EQ(adapter.id, row.id);
    EXPECT_EQ(adapter.name, row.name);
    EXPECT_EQ(adapter.entry, row.entry);
    EXPECT_EQ(adapter.connection, row.connection);
    EXPECT_EQ(adapter.firstRelease, row.firstRelease);
    EXPECT_EQ(adapter.verification, row.verification);
    EXPECT_EQ(adapter.caveat, row.caveat);
    // Searching backwards from position 0 can match only at the very start, so this is a prefix
    // test.
    EXPECT_EQ(adapter.documentationURL.rfind("https://", 0), 0u);
  }
  const auto& workbuddy = lookupAgentAdapter("workbuddy");
  EXPECT_EQ(workbuddy.name, "WorkBuddy");
  // One key for each of the eight fields of AgentAdapter; a key dropped from or added to the JSON
  // fails here.
  EXPECT_EQ(workbuddy.toJson().size(), 8u);
}

TEST(CatalogTest, CodexGetsTomlBlockWithNineArguments) {
  // The quotes in the state root exercise TOML escaping: each must come out as a backslash and a
  // quote, or the string would end early. The nine arguments are serve plus four option and value
  // pairs.
  std::string text = connectionInstructions("codex", configuration("/home/u/S \"quoted\"/agent"), grant());
  EXPECT_EQ(text,
            "[mcp_servers.daily-audio]\n"
            "command = \"/opt/Sonvella/bin/SonvellaAgent\"\n"
            "args = [\"serve\", \"--library\", \"/home/u/Sonvella\", \"--state\", \"/home/u/S \\\"quoted\\\"/agent\", "
            "\"--client\", \"codex-main\", \"--credential\", \"/home/u/Sonvella/agent/credentials/codex-main.json\"]\n");
}

// Each client's own form: the command line for Claude Code, opencode's `mcp` object with the
// command as one array.
TEST(CatalogTest, ClaudeCodeAndOpencodeGetTheirOwnForms) {
  // The apostrophe in Bob's has to close the quoted word, add an escaped quote and open the quotes
  // again. The words before the bare -- belong to the claude command itself, and those after it
  // are the server's command line.
  EXPECT_EQ(connectionInstructions("claude-code", configuration("/home/u/Bob's/agent"), grant()),
            "'claude' 'mcp' 'add' '--scope' 'user' 'daily-audio' '--' '/opt/Sonvella/bin/SonvellaAgent' 'serve' "
            "'--library' '/home/u/Sonvella' '--state' '/home/u/Bob'\\''s/agent' '--client' 'codex-main' "
            "'--credential' '/home/u/Sonvella/agent/credentials/codex-main.json'");
  std::string text = connectionInstructions("opencode", configuration(), grant());
  auto json = parseJson(text);
  // A single top-level key: the snippet carries nothing but the mcp object.
  ASSERT_EQ(json.size(), 1u);
  const auto& server = json.at("mcp").at("daily-audio");
  EXPECT_EQ(server.size(), 3u);
  EXPECT_EQ(server.at("type"), "local");
  EXPECT_EQ(server.at("enabled"), true);
  // Ten here against nine elsewhere, because the executable is the first element of the array.
  // That also moves the state root's value to index 5: executable, serve, --library, its value,
  // --state, its value.
  ASSERT_EQ(server.at("command").size(), 10u);
  EXPECT_EQ(server.at("command")[0], "/opt/Sonvella/bin/SonvellaAgent");
  EXPECT_EQ(server.at("command")[5], "/home/u/Sonvella/agent");
}

TEST(CatalogTest, OtherStdioClientsGetSortedMcpServersJson) {
  for (const char* agent : {"cursor", "workbuddy", "qwenwork", "gemini-cli", "qwen-code"}) {
    std::string text = connectionInstructions(agent, configuration(), grant());
    // No trailing newline, unlike the TOML block for codex.
    EXPECT_NE(text.back(), '\n');
    // Looked for in the raw text, because a parser reads an escaped slash and a plain one as the
    // same character.
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes stay unescaped";
    auto json = parseJson(text);
    ASSERT_EQ(json.size(), 1u);
    const auto& server = json.at("mcpServers").at("daily-audio");
    EXPECT_EQ(server.at("type"), "stdio");
    EXPECT_EQ(server.at("command"), "/opt/Sonvella/bin/SonvellaAgent");
    EXPECT_EQ(server.at("args").size(), 9u);
    // The executable has its own key here, so the state root's value sits at index 4, one lower
    // than in opencode's array.
    EXPECT_EQ(server.at("args")[4], "/home/u/Sonvella/agent");
    // Key order is also tested on the raw text, as the parsed object no longer tells in which
    // order the keys were written.
    EXPECT_LT(text.find("\"args\""), text.find("\"command\""));
    EXPECT_LT(text.find("\"command\""), text.find("\"type\""));
  }
}

TEST(CatalogTest, ClientsWithoutInstructionsFailWithTheirReason) {
  struct Case {
    std::string agent;
    BridgeError::Case error;
    std::string message;
  };
  // Covers the different refusals. The first two are first-release clients that work on a local
  // project; the next two are not in the first release, and github-copilot shows that being a
  // stdio client is not enough. The capital letter in the last one shows that ids are matched
  // exactly.
  const std::vector<Case> cases = {
      {"lingxi", BridgeError::Case::unsupported, "此入口请使用授权本地项目和附带 Skill。"},
      {"doubao-work", BridgeError::Case::unsupported, "此入口请使用授权本地项目和附带 Skill。"},
      {"chatgpt", BridgeError::Case::unsupported, "此客户端已列入能力目录，专用配置仍待验证。"},
      {"github-copilot", BridgeError::Case::unsupported, "此客户端已列入能力目录，专用配置仍待验证。"},
      {"Codex", BridgeError::Case::invalidArgument, "参数不正确：unknown agent"},
  };
  for (const auto& c : cases) {
    try {
      connectionInstructions(c.agent, configuration(), grant());
      // Reached only when the call returned normally. An exception of another type is not caught
      // here and fails the test by itself.
      ADD_FAILURE() << c.agent;
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.errorCase(), c.error) << c.agent;
      // Compares the characters; EXPECT_EQ on two char pointers would compare addresses.
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  int supported = 0;
  for (const auto& adapter : agentCatalog()) {
    try {
      connectionInstructions(adapter.id, configuration(), grant());
      // Skipped when the call throws, so this counts just the clients that got a text.
      ++supported;
    } catch (const BridgeError&) {
    }
  }
  // codex, claude-code and opencode with their own forms, plus the five clients that share the
  // mcpServers JSON. Supporting another client means raising this number.
  EXPECT_EQ(supported, 8);

  auto noExecutable = configuration();
  // codex is otherwise supported, so the missing executable alone causes the error.
  noExecutable.executableURL.reset();
  try {
    connectionInstructions("codex", noExecutable, grant());
    ADD_FAILURE();
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "参数不正确：缺少 SonvellaAgent 工具位置");
  }
}

TEST(CatalogTest, BriefTaskTextNamesTheDayOrTheRecordings) {
  const std::string id1 = "5b0c2a5e-2f0b-4c53-9a55-0d6f3c2b7a10";
  const std::string id2 = "0a1b2c3d-0000-4000-8000-000000000001";
  std::string one = briefTaskText({id1}, std::nullopt);
  EXPECT_EQ(one.rfind("请使用 daily-audio-brief Skill，为以下录音：" + id1 + "生成每日简报。先调用", 0), 0u);
  // Both sizes count UTF-8 bytes, so the subtraction lands exactly on the start of the closing
  // sentence.
  EXPECT_EQ(one.substr(one.size() - std::string("不要自动发布或发送。").size()), "不要自动发布或发送。");
  EXPECT_NE(briefTaskText({id1, id2}, std::nullopt).find("以下录音：" + id1 + "、" + id2 + "生成每日简报。"),
            std::string::npos);
  // Both recordings are passed along with a day, and the opening names the day in place of the
  // ids.
  EXPECT_EQ(briefTaskText({id1, id2}, "2026-03-14").rfind("请使用 daily-audio-brief Skill，为2026-03-14 的录音生成每日简报。", 0),
            0u);
}

}  // namespace
}  // namespace sonvella

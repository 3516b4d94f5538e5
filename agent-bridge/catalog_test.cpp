#include "agent-bridge/catalog.h"

#include <gtest/gtest.h>

#include <set>

#include "agent-bridge/bridge_error.h"
#include "foundation/json_decode.h"

namespace sonvella {
namespace {

BridgeConfiguration configuration(std::string state = "/home/u/Sonvella/agent") {
  BridgeConfiguration c;
  c.libraryRoot = "/home/u/Sonvella";
  c.stateRoot = state;
  c.executableURL = "/opt/Sonvella/bin/SonvellaAgent";
  return c;
}

BridgeGrant grant() {
  BridgeGrant g;
  g.clientID = "codex-main";
  g.credentialPath = "/home/u/Sonvella/agent/credentials/codex-main.json";
  return g;
}

TEST(CatalogTest, EntriesInOrderWithUniqueIDsAndLinks) {
  const std::vector<std::string> expected = {
      "codex",   "claude-code", "cursor",    "workbuddy", "lingxi",   "qwenwork", "doubao-work", "claude-cowork",
      "gemini",  "gemini-cli",  "github-copilot", "openclaw", "opencode", "trae",  "minimax",     "deepseek",
      "kimi",    "yuanbao",     "manus",     "genspark",  "perplexity", "chatgpt"};
  std::vector<std::string> ids;
  for (const auto& adapter : agentCatalog()) {
    ids.push_back(adapter.id);
    EXPECT_EQ(adapter.documentationURL.rfind("https://", 0), 0u) << adapter.id;
    EXPECT_TRUE(adapter.connection == "stdio" || adapter.connection == "local-project" ||
                adapter.connection == "attachment");
  }
  EXPECT_EQ(ids, expected);
  const auto& workbuddy = lookupAgentAdapter("workbuddy");
  EXPECT_EQ(workbuddy.name, "WorkBuddy");
  EXPECT_EQ(workbuddy.toJson().size(), 8u);
}

TEST(CatalogTest, CodexGetsTomlBlockWithNineArguments) {
  std::string text = connectionInstructions("codex", configuration("/home/u/S \"quoted\"/agent"), grant());
  EXPECT_EQ(text,
            "[mcp_servers.daily-audio]\n"
            "command = \"/opt/Sonvella/bin/SonvellaAgent\"\n"
            "args = [\"serve\", \"--library\", \"/home/u/Sonvella\", \"--state\", \"/home/u/S \\\"quoted\\\"/agent\", "
            "\"--client\", \"codex-main\", \"--credential\", \"/home/u/Sonvella/agent/credentials/codex-main.json\"]\n");
}

TEST(CatalogTest, OtherStdioClientsGetSortedMcpServersJson) {
  for (const char* agent : {"claude-code", "cursor", "workbuddy", "qwenwork"}) {
    std::string text = connectionInstructions(agent, configuration(), grant());
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.find("\\/"), std::string::npos) << "slashes stay unescaped";
    auto json = parseJson(text);
    ASSERT_EQ(json.size(), 1u);
    const auto& server = json.at("mcpServers").at("daily-audio");
    EXPECT_EQ(server.at("type"), "stdio");
    EXPECT_EQ(server.at("command"), "/opt/Sonvella/bin/SonvellaAgent");
    EXPECT_EQ(server.at("args").size(), 9u);
    EXPECT_EQ(server.at("args")[4], "/home/u/Sonvella/agent");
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
  const std::vector<Case> cases = {
      {"lingxi", BridgeError::Case::unsupported, "此入口请使用授权本地项目和附带 Skill。"},
      {"doubao-work", BridgeError::Case::unsupported, "此入口请使用授权本地项目和附带 Skill。"},
      {"chatgpt", BridgeError::Case::unsupported, "此客户端已列入能力目录，专用配置仍待验证。"},
      {"gemini-cli", BridgeError::Case::unsupported, "此客户端已列入能力目录，专用配置仍待验证。"},
      {"Codex", BridgeError::Case::invalidArgument, "参数不正确：unknown agent"},
  };
  for (const auto& c : cases) {
    try {
      connectionInstructions(c.agent, configuration(), grant());
      ADD_FAILURE() << c.agent;
    } catch (const BridgeError& e) {
      EXPECT_EQ(e.errorCase(), c.error) << c.agent;
      EXPECT_STREQ(e.what(), c.message.c_str());
    }
  }
  int supported = 0;
  for (const auto& adapter : agentCatalog()) {
    try {
      connectionInstructions(adapter.id, configuration(), grant());
      ++supported;
    } catch (const BridgeError&) {
    }
  }
  EXPECT_EQ(supported, 5);

  auto noExecutable = configuration();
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
  EXPECT_EQ(one.substr(one.size() - std::string("不要自动发布或发送。").size()), "不要自动发布或发送。");
  EXPECT_NE(briefTaskText({id1, id2}, std::nullopt).find("以下录音：" + id1 + "、" + id2 + "生成每日简报。"),
            std::string::npos);
  EXPECT_EQ(briefTaskText({id1, id2}, "2026-03-14").rfind("请使用 daily-audio-brief Skill，为2026-03-14 的录音生成每日简报。", 0),
            0u);
}

}  // namespace
}  // namespace sonvella
